#pragma once
// Authenticator of a local data directory: nothing to authenticate, so it is logged
// in from construction on. Its login records the backend in the configuration
// unless a backend of that name is already there.

#include <string>

#include "common/login.h"

namespace telmora {

class LocalAuthenticator final : public BaseAuthenticator {
public:
    explicit LocalAuthenticator(const std::string& name);
    ~LocalAuthenticator() override;

    // `node` holds one server.local_backends element. A name already configured with
    // another data directory is refused with an error in the log; the same name with
    // the same directory changes nothing.
    void login(const BaseCredentials& credentials, const YAML::Node& node) override;
    void logout() override;
    LoginState get_login_state() override { return LoginState::logged_in; }
};

}  // namespace telmora
