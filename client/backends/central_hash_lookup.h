#pragma once
// The central hash of a collection's details, as the public backend records it.

#include <string>

namespace telmora {

struct CentralHash {
    bool backend_available = false;  // false: the public backend is not logged in
    std::string hash;                // empty when it holds none for the collection
};

// Asks the process-wide public backend under its mutex, so lookups of all
// listing workers run one at a time.
CentralHash query_public_central_hash(const std::string& uuid, const std::string& basename);

}  // namespace telmora
