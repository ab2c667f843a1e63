#pragma once
// Replaces a file so that readers see either the previous complete file or the new one.

#include <cstdint>
#include <span>
#include <string>

namespace telmora {

enum class AtomicWriteStep { None, Open, Write, Sync, Close, Rename };

struct AtomicWriteResult {
    AtomicWriteStep failed_step = AtomicWriteStep::None;
    std::string temp_path;  // path + ".tmp"
    std::string error;      // the system's text for the failure

    bool ok() const { return failed_step == AtomicWriteStep::None; }
};

// Writes the bytes to path + ".tmp" and checks the write, the flush, the sync to disk and
// the close before renaming it over `path`. On any failure the temporary file is removed
// and the previous file at `path` is left as it was. The parent directory must exist.
AtomicWriteResult write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace telmora
