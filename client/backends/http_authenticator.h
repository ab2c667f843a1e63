#pragma once
// Authenticator of an HTTP backend: nothing to authenticate, so it is logged in
// from construction on. Its login records the backend in the configuration unless
// one with the same host and port is already there.

#include <string>

#include "common/login.h"

namespace telmora {

class HttpAuthenticator final : public BaseAuthenticator {
public:
    explicit HttpAuthenticator(const std::string& name);
    ~HttpAuthenticator() override;

    // `node` holds one server.http_backends element; protocol and the other settings
    // are not compared, so a second backend on the same host and port is not stored.
    void login(const BaseCredentials& credentials, const YAML::Node& node) override;
    void logout() override;
    LoginState get_login_state() override { return LoginState::logged_in; }
};

}  // namespace telmora
