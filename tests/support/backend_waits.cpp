/*
 * Turns a backend client's start-then-poll listing and loading into calls that block until the
 * state leaves its running value or the wait runs out. The opening helper chains the two on a new
 * client, with default bounds for the load, and turns any unsuccessful end into an exception. The
 * plain helpers hand back the raw state, so their callers must compare it themselves.
 */
#include "tests/support/backend_waits.h"

#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/mock_backend_client.h"
#include "tests/support/wait_until.h"

namespace telmora::test {

std::int32_t list_collections(BaseBackendClient& client) {
    client.query_tmcs();
    return wait_while([&] { return client.get_query_state(); }, BaseBackendClient::kQueryRunning);
}

std::int32_t load_collection(BaseBackendClient& client, const std::shared_ptr<CollectionROI>& request) {
    if (!client.load_collection(request)) return -1;
    return wait_while([&] { return client.get_load_state(); }, BaseBackendClient::kLoading);
}

std::int32_t load_collection(BaseBackendClient& client, const std::string& id) {
    return load_collection(client, std::make_shared<CollectionROI>(id, PortalBounds()));
}

std::shared_ptr<LocalBackendClient> open_local_collection(const std::filesystem::path& data_directory,
                                                          const std::string& id, const std::string& name) {
    LocalBackendConfig config;
    config.name = name;
    config.data_directory = data_directory.string();
    config.check_data_hash = false;
    auto client = std::make_shared<LocalBackendClient>(std::make_shared<MockAuthenticator>(name), config);
    // Any state but kQueryDone counts as a failure, including a listing still running at the wait
    // limit.
    if (list_collections(*client) != BaseBackendClient::kQueryDone) {
        throw std::runtime_error(
            fmt::format("Could not list {}: {}", data_directory.string(), client->get_query_error()));
    }
    // Held in a variable because the reason for a failed load is read from the request, not from
    // the client.
    const auto request = std::make_shared<CollectionROI>(id, PortalBounds());
    if (load_collection(*client, request) != BaseBackendClient::kLoadFinished) {
        throw std::runtime_error(fmt::format("Could not load collection {} from {}: {}", id, data_directory.string(),
                                             request->get_error()));
    }
    return client;
}

}  // namespace telmora::test
