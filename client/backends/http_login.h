#pragma once
// The details step of the add-backend wizard for an HTTP(S) server: protocol, host,
// port, CA certificate file, hash checks and time-out, with a preview of the URL,
// Next and Cancel. Drawn inside the wizard's modal popup once per frame.

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "common/login.h"

namespace telmora {

class HttpLogin final : public BaseLogin {
public:
    static constexpr std::int32_t kMaxTimeoutSeconds = 86400;

    // Form values shared by every HttpLogin of the run; kept until Next succeeds or Cancel.
    struct Values {
        int protocol = 0;  // 0 HTTP, 1 HTTPS
        char host[256] = "";
        char port[8] = "";
        char cacert[1024] = "";
        bool check_data_hashes = true;
        std::int32_t timeout_s = 30;
        std::int32_t timeout_ms = 30000;
        char error[128] = "";
    };
    static Values& values();

    HttpLogin();
    ~HttpLogin() override;

    void draw() override;

    // What the two buttons do, apart from closing the popup.
    void press_next();
    void press_cancel();

    // After a successful Next: the new backend as one server.http_backends element.
    YAML::Node config_node;

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// True when `host` is a bare host name or address (an IPv6 address in brackets):
// no scheme, user, port, path or blank.
bool is_bare_host(const std::string& host);

}  // namespace telmora
