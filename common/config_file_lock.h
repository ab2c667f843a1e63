#pragma once
// Keeps the programs that share telmora_config.yml from losing each other's edits: each
// update reads the file, changes it and writes it back while holding an exclusive flock on
// "telmora_config.yml.lock" beside it. The lock file is never written nor removed (the
// configuration itself is replaced by a rename, so it cannot carry the lock); it is opened
// without following links, and only a regular file is taken. The kernel drops the lock when
// its holder dies.

#include <filesystem>
#include <string>

#include "common/owned_descriptor.h"

namespace telmora {

class ConfigFileLock {
public:
    // Waits up to `wait_ms` for the lock of `config_file`; held() tells whether it was taken.
    explicit ConfigFileLock(const std::filesystem::path& config_file, int wait_ms = 10000);
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;

    bool held() const { return fd_.get() >= 0; }
    // Why the lock was not taken, naming the lock file; empty when it is held.
    const std::string& error() const { return error_; }

    static std::filesystem::path lock_path(const std::filesystem::path& config_file);

private:
    OwnedDescriptor fd_;
    std::string error_;
};

}  // namespace telmora
