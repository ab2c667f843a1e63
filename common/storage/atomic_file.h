#pragma once
// Replaces a small file so that readers see either the previous complete file or the new
// one. Every writer, in this process or another, writes a temporary file of its own: one
// made anew (never opened through a link, never one that is there already) under a unique
// name beside the target, so two writers of one file never share a temporary and a link
// planted in the folder is never written through.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace telmora {

enum class AtomicWriteStep { None, Open, Write, Sync, Close, Rename };

struct AtomicWriteResult {
    AtomicWriteStep failed_step = AtomicWriteStep::None;
    std::string target_path;
    std::string temp_path;  // "<path>.<unique>.tmp", the name cut short when it would be too long
    std::string error;      // the system's text for the failure

    bool ok() const { return failed_step == AtomicWriteStep::None; }
    // "cannot create|write|sync|close <temp>: <error>" or "cannot rename <temp> to <path>:
    // <error>"; empty on success.
    std::string message() const;
};

// The step's verb for a message: "create", "write", "sync", "close", "rename".
const char* atomic_write_step_text(AtomicWriteStep step);

// Writes the bytes to a new temporary file beside `path` (created exclusively, without
// following links, with `mode` before the umask) and checks the write, the sync to disk and
// the close before renaming it over `path`; the rename replaces whatever name is at `path`
// (a link there is replaced, not followed). On any failure its own temporary file is
// removed and the previous file at `path` is left as it was. The parent directory must
// exist.
AtomicWriteResult write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);
AtomicWriteResult write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);
// The same for a text.
AtomicWriteResult write_text_atomically(const std::string& path, std::string_view text, mode_t mode = 0666);

}  // namespace telmora
