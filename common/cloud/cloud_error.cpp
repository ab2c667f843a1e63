/*
 * Turns a CloudError into one line of text, leaving out unset parts; a 404 with neither code nor
 * message gives "HTTP 404".
 */
#include "common/cloud/cloud_error.h"

#include <fmt/format.h>

namespace telmora::cloud {

std::string CloudError::describe() const {
    std::string head = http_status ? fmt::format("HTTP {}", http_status) : std::string();
    if (!code.empty()) head += head.empty() ? code : " " + code;
    if (head.empty()) head = "Error";
    return message.empty() ? head : fmt::format("{}: {}", head, message);
}

}  // namespace telmora::cloud
