/*
 * Checks an object name for UTF-8 and words the refusal, escaping the bad bytes so that the
 * message itself stays printable text.
 */
#include "common/storage/object_name.h"

#include <fmt/format.h>

#include "common/utf8_text.h"

namespace telmora {

std::string object_name_fault(std::string_view name) {
    if (is_utf8(name)) return {};
    return fmt::format("Object name \"{}\" is not valid UTF-8, so it cannot name a collection", escape_non_utf8(name));
}

void require_valid_object_name(std::string_view name) {
    if (auto fault = object_name_fault(name); !fault.empty()) throw InvalidObjectName(fault);
}

}  // namespace telmora
