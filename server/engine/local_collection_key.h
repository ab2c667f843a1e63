#pragma once
// The key of a collection processed on local resources only. Without a cloud login
// there is no collection item to hold it, so it stays in a small file in the prep
// folder beside the collection's other files ("<basename>.key"), readable by its owner
// only, until the collection is finalized or cleaned. The file holds three lines of
// lower-case text: the collection's uuid, the key in hex and the IV in hex. Nothing
// here writes key material to a log or an error text.
//
// Only a regular file of this user that no other user may read or write is taken as a
// key file. Anything else at its name (a link, a directory, a named pipe, a file of
// another user or one open to others) is refused with a message that says how to mend
// it, never read and never replaced: it may hold the key of files already enciphered.

#include <optional>
#include <stdexcept>
#include <string>

#include "common/storage/hex.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// Something at the key file's name that must be neither used nor replaced.
struct RefusedKeyFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A private regular key file whose text is not a uuid, a key and an IV.
struct BrokenKeyFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

// The stored key, or nothing when the collection has no key file. Never blocks: the file is
// opened without waiting for a writer and checked on the opened descriptor. Throws
// RefusedKeyFile when the name is not a private regular file of this user, BrokenKeyFile
// when the file does not hold a uuid, a key and an IV, and std::runtime_error when it
// cannot be opened or read; each message names the file.
std::optional<LocalCollectionKey> load_local_key(const std::string& folder, const std::string& basename);

// Removes the collection's key file; nothing when there is none. Throws the file-system
// error when the removal fails.
void remove_local_key(const std::string& folder, const std::string& basename);

}  // namespace telmora
