#pragma once
// The login step of the public cloud backend: the backend name, the one login
// method ("Anonymous"), the alpha logs switch and the (fixed) hash-check switch.
// "Next" makes a new anonymous authenticator and starts its login.

#include <memory>

#include <spdlog/logger.h>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/login.h"

namespace telmora {

class AwsLogin final : public BaseLogin {
public:
    // Dialog values shared by every AwsLogin of the run.
    struct Values {
        char backend_name[256] = "Telmora Public";
        int login_method = 0;  // 0: "Anonymous", the only method
        bool alpha_logs = true;
        bool check_data_hashes = true;  // shown disabled, never changes
    };
    static Values& values();

    AwsLogin();
    ~AwsLogin() override = default;

    void draw() override;

    // What the two buttons do, apart from closing the popup.
    void press_next();
    void press_cancel();

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace telmora
