#include "tests/support/single_local_collection.h"

#include <filesystem>

#include <fmt/format.h>

#include "tests/support/mock_backend_client.h"
#include "tests/support/wait_until.h"

namespace telmora::test {

SingleLocalCollection load_single_local_collection(const std::string& data_dir, const std::string& name,
                                                   std::chrono::seconds limit) {
    LocalBackendConfig config;
    config.name = name;
    config.data_directory = std::filesystem::absolute(data_dir).string();
    config.check_data_hash = false;
    SingleLocalCollection made;
    made.client = std::make_shared<LocalBackendClient>(std::make_shared<MockAuthenticator>(config.name), config);
    LocalBackendClient& client = *made.client;
    client.query_tmcs();
    if (wait_while([&] { return client.get_query_state(); }, BaseBackendClient::kQueryRunning, limit) !=
        BaseBackendClient::kQueryDone) {
        throw NoSingleCollection(fmt::format("Could not list {}: {}", client.get_directory(), client.get_query_error()));
    }
    const CollectionMap collections = client.get_collections();
    if (collections.size() != 1) {
        std::string text = fmt::format("{} holds {} collections, not one", client.get_directory(), collections.size());
        // The listing's text says why each refused collection was refused.
        if (const auto refused = client.get_invalid_files(); !refused.empty())
            text += fmt::format("; {} refused:\n{}", refused.size(), client.get_query_error());
        throw NoSingleCollection(text);
    }
    made.id = collections.begin()->first;
    const auto roi = std::make_shared<CollectionROI>(made.id, PortalBounds());
    if (!client.load_collection(roi) ||
        wait_while([&] { return client.get_load_state(); }, BaseBackendClient::kLoading, limit) !=
            BaseBackendClient::kLoadFinished) {
        throw NoSingleCollection(fmt::format("Could not load collection {}: {}", made.id, roi->get_error()));
    }
    return made;
}

}  // namespace telmora::test
