#pragma once
// The central hash of a collection's details, as the public backend records it.

#include <functional>
#include <string>

namespace telmora {

struct CentralHash {
    bool backend_available = false;  // false: the public backend is not logged in
    std::string hash;                // empty when it holds none for the collection
};

// The public backend's lookup by uuid and basename; empty text when it holds no hash.
using CentralHashSource = std::function<std::string(const std::string& uuid, const std::string& basename)>;

// Installed by the public backend once it is logged in; an empty source removes it.
void set_central_hash_source(CentralHashSource lookup);

// Asks the public backend under one process-wide mutex, so the lookups of all
// listing workers run one at a time and the backend cannot go meanwhile.
CentralHash query_public_central_hash(const std::string& uuid, const std::string& basename);

}  // namespace telmora
