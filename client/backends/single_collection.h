#pragma once
// One collection of a backend, listed and loaded as the explorer lists and loads it, for
// the command-line tools that work on a single collection: a local data directory read
// without hash checks (its tile indexes and tiles are checked against its record all the
// same), or an HTTP(S) collection folder, whose collections are checked against the central
// hash the public backend holds.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/backends/base_backend_client.h"
#include "client/backends/local_backend_client.h"

namespace telmora {

// Thrown when the backend does not give the one collection wanted; the text says why: the
// listing's failure, the collections there are (with the reasons of those the listing
// refused), or the load's error.
struct NoSingleCollection : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lists `client` (`where` names it in messages) and loads the collection `id`, or its only
// collection when `id` is empty; returns the collection's id. Each step is waited for at
// most `limit`.
std::string load_one_collection(BaseBackendClient& client, const std::string& where, const std::string& id,
                                std::chrono::seconds limit);

struct SingleLocalCollection {
    std::shared_ptr<LocalBackendClient> client;
    std::string id;
};

// The collection `id` (or the only one) of the data directory `data_dir`, read by a local
// backend named `name`.
SingleLocalCollection load_single_local_collection(const std::string& data_dir, const std::string& name,
                                                   const std::string& id, std::chrono::seconds limit);

}  // namespace telmora
