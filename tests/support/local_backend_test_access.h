#pragma once
// Reaches into a local backend client from tests: a hold between the candidates of a
// listing pass, and the stop flag its destructor raises.

#include <atomic>
#include <functional>
#include <utility>

#include "client/backends/local_backend_client.h"

namespace telmora {

class LocalBackendTestAccess {
public:
    // `hold` runs on the listing worker before each collection details file; set it before
    // the listing starts.
    static void before_each_candidate(LocalBackendClient& client, std::function<void()> hold) {
        client.before_candidate = std::move(hold);
    }
    static const std::atomic<bool>& stop_flag(const LocalBackendClient& client) { return client.stop_requested; }
};

}  // namespace telmora
