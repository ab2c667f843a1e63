/*
 * Gets one collection of a backend ready for use by driving the client's asynchronous listing and
 * loading from the calling thread. load_one_collection starts the listing, polls until it ends,
 * settles on one id, then starts the load and polls again; a step that fails or runs out of time
 * ends in NoSingleCollection. load_single_local_collection builds a local client first and hands
 * it to that function. The collection is loaded into the client itself, so the caller must keep
 * the client for as long as it uses the id.
 */
#include "client/backends/single_collection.h"

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "client/backends/local_authenticator.h"

namespace telmora {
namespace {

using Clock = std::chrono::steady_clock;

// Polls a worker's state until it leaves `busy` or the time is up; the state last seen.
std::int32_t wait_while_busy(const std::function<std::int32_t()>& state, std::int32_t busy, std::chrono::seconds limit) {
    // The steady clock keeps the limit right when the system time is changed. The state is read
    // once before the deadline is tested, so even a limit of zero sees work that has already
    // ended.
    const auto deadline = Clock::now() + limit;
    std::int32_t seen = state();
    while (seen == busy && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = state();
    }
    return seen;
}

// Added to a message only when the choice of a collection fails: a wanted collection may be absent
// because the listing refused it.
std::string refused_text(BaseBackendClient& client) {
    const auto refused = client.get_invalid_files();
    if (refused.empty()) return "";
    // The listing's text says why each refused collection was refused.
    return fmt::format("; {} refused:\n{}", refused.size(), client.get_query_error());
}

}  // namespace

std::string load_one_collection(BaseBackendClient& client, const std::string& where, const std::string& id,
                                std::chrono::seconds limit) {
    client.query_tmcs();
    const auto listed = wait_while_busy([&] { return client.get_query_state(); }, BaseBackendClient::kQueryRunning, limit);
    if (listed != BaseBackendClient::kQueryDone) {
        // A state still running means that the limit ran out, and the client then has no error of
        // its own to quote.
        const std::string why = listed == BaseBackendClient::kQueryRunning
                                    ? fmt::format("no answer within {} s", limit.count())
                                    : client.get_query_error();
        throw NoSingleCollection(fmt::format("Could not list {}: {}", where, why));
    }
    const CollectionMap collections = client.get_collections();
    std::string chosen = id;
    if (chosen.empty()) {
        // Without an id the choice must be unambiguous. With collections a and b the text ends in
        // "(choose one by its id: a, b)"; with none there is nothing to choose from and that part
        // is left out.
        if (collections.size() != 1) {
            std::string text = fmt::format("{} holds {} collections, not one", where, collections.size());
            if (collections.size() > 1) {
                std::string ids;
                for (const auto& [listed_id, collection] : collections) ids += (ids.empty() ? "" : ", ") + listed_id;
                text += fmt::format(" (choose one by its id: {})", ids);
            }
            throw NoSingleCollection(text + refused_text(client));
        }
        chosen = collections.begin()->first;
    } else if (collections.find(chosen) == collections.end()) {
        throw NoSingleCollection(fmt::format("{} holds no collection {}", where, chosen) + refused_text(client));
    }
    const auto roi = std::make_shared<CollectionROI>(chosen, PortalBounds());
    // A load that the client turns down at once is not waited for. One still loading at the limit
    // counts as failed too, since only kLoadFinished passes.
    if (!client.load_collection(roi) ||
        wait_while_busy([&] { return client.get_load_state(); }, BaseBackendClient::kLoading, limit) !=
            BaseBackendClient::kLoadFinished) {
        throw NoSingleCollection(fmt::format("Could not load collection {}: {}", chosen, roi->get_error()));
    }
    return chosen;
}

SingleLocalCollection load_single_local_collection(const std::string& data_dir, const std::string& name,
                                                   const std::string& id, std::chrono::seconds limit) {
    LocalBackendConfig config;
    config.name = name;
    // Made absolute here, so the client's directory does not depend on later changes of the
    // working directory.
    config.data_directory = std::filesystem::absolute(data_dir).string();
    config.check_data_hash = false;
    SingleLocalCollection made;
    made.client = std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>(config.name), config);
    made.id = load_one_collection(*made.client, made.client->get_directory(), id, limit);
    return made;
}

}  // namespace telmora
