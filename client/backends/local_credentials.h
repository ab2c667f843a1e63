#pragma once
// A local data directory needs no credentials; the login takes these empty ones.

#include <string>

#include "common/login.h"

namespace telmora {

struct LocalCredentials final : BaseCredentials {
    std::string username() const override { return "n/a"; }
    std::string detail() const override { return "n/a"; }
};

}  // namespace telmora
