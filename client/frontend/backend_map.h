#pragma once
// The explorer's running backend clients, keyed by md5_hex of the backend's name.
// The start-up threads insert; the main thread reads, replaces and erases. Every access
// holds the mutex; where the public-backend mutex is also taken, this one comes first.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/backends/base_backend_client.h"

namespace telmora {

struct BackendMap {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<BaseBackendClient>> clients;
};

}  // namespace telmora
