#pragma once
// The key of a collection processed on local resources only. Without a cloud login
// there is no collection item to hold it, so it stays in a small file in the prep
// folder beside the collection's other files ("<basename>.key"), readable by its owner
// only, until the collection is finalized or cleaned. The file holds three lines of
// lower-case text: the collection's uuid, the key in hex and the IV in hex. Nothing
// here writes key material to a log or an error text.

#include <optional>
#include <string>

#include "common/storage/hex.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

struct LocalCollectionKey {
    std::string uuid;
    Bytes32 key{};
    Bytes16 iv{};
};

// "<folder>/<basename>.key".
std::string local_key_path(const std::string& folder, const std::string& basename);

// Replaces the collection's key file with the record's uuid, key and IV: written to a new
// file made with mode 0600 (a stale temporary file of an earlier run is removed first),
// synced, then renamed into place; a missing folder is made. Throws std::runtime_error
// naming the file (or the file-system error of the folder) on failure.
void save_local_key(const std::string& folder, const TMCMetadata& record);

// The stored key, or nothing when the collection has no key file. Throws std::runtime_error
// naming the file when it cannot be read or does not hold a uuid, a key and an IV.
std::optional<LocalCollectionKey> load_local_key(const std::string& folder, const std::string& basename);

// Removes the collection's key file; nothing when there is none. Throws the file-system
// error when the removal fails.
void remove_local_key(const std::string& folder, const std::string& basename);

}  // namespace telmora
