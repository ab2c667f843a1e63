#pragma once
// Credentials of the anonymous public-backend login: a name and nothing secret.

#include <string>

#include "common/login.h"

namespace telmora {

class AnonAwsCredentials final : public BaseCredentials {
public:
    explicit AnonAwsCredentials(std::string name = "anonymous") : name_(std::move(name)) {}
    std::string username() const override { return name_; }
    std::string detail() const override { return {}; }

private:
    std::string name_;
};

}  // namespace telmora
