#pragma once
// The one collection of a local data directory, listed and loaded as a local backend does
// without hash checks (its tile indexes and tiles are checked against its record all the
// same), for the tools that work on a single collection.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/backends/local_backend_client.h"

namespace telmora::test {

// Thrown when the directory does not give exactly one loadable collection; the text says
// why: the listing's failure, the number of collections with the reasons of those the
// listing refused, or the load's error.
struct NoSingleCollection : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SingleLocalCollection {
    std::shared_ptr<LocalBackendClient> client;
    std::string id;
};

// Lists `data_dir` with a local backend named `name` and loads its one collection, each
// step waited for at most `limit`.
SingleLocalCollection load_single_local_collection(const std::string& data_dir, const std::string& name,
                                                   std::chrono::seconds limit);

}  // namespace telmora::test
