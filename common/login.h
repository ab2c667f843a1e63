#pragma once
// What every backend's login step, credentials and authenticator offer the GUI shells.

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

namespace telmora {

enum class LoginState : int { logged_out = 0, logging_in = 1, login_failed = 2, logged_in = 3 };

class BaseCredentials {
public:
    virtual ~BaseCredentials() = default;
    virtual std::string username() const = 0;
    virtual std::string detail() const = 0;
};

class BaseAuthenticator {
public:
    explicit BaseAuthenticator(std::string name_) : name(std::move(name_)) {}
    virtual ~BaseAuthenticator() = default;
    BaseAuthenticator(const BaseAuthenticator&) = delete;
    BaseAuthenticator& operator=(const BaseAuthenticator&) = delete;

    // Starts a login and returns at once; the state tells how it went.
    virtual void login(const BaseCredentials& credentials, const YAML::Node& node) = 0;
    virtual void logout() = 0;
    virtual LoginState get_login_state() = 0;
    // Why the last login failed; empty while none has.
    virtual std::string get_login_error() { return {}; }

    const std::string name;  // the backend name
    std::shared_ptr<spdlog::logger> logger;
};

// One login step shown in a dialog: drawn each frame until it has made an
// authenticator or was cancelled; the caller reads both fields.
class BaseLogin {
public:
    virtual ~BaseLogin() = default;
    virtual void draw() = 0;

    bool canceled = false;
    std::shared_ptr<BaseAuthenticator> authenticator;
};

}  // namespace telmora
