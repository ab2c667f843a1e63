#pragma once
// The one collection of a local data directory, listed and loaded as a local backend does
// without hash checks (its tile indexes and tiles are checked against its record all the
// same), for the tools that work on a single collection.

#include <chrono>
#include <string>

#include "client/backends/single_collection.h"

namespace telmora::test {

using NoSingleCollection = telmora::NoSingleCollection;
using SingleLocalCollection = telmora::SingleLocalCollection;

// Lists `data_dir` with a local backend named `name` and loads its one collection, each
// step waited for at most `limit`.
SingleLocalCollection load_single_local_collection(const std::string& data_dir, const std::string& name,
                                                   std::chrono::seconds limit);

}  // namespace telmora::test
