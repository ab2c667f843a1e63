#pragma once
// The few operating-system services the programs need, kept in one place.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace telmora::platform {

// Per-user share directory: $TELMORA_SHARE, else $APPDATA/telmora, else
// $XDG_DATA_HOME/telmora (default ~/.local/share/telmora). Empty when none can be found.
std::filesystem::path share_directory();

// Physical memory currently available to programs, in bytes (MemAvailable of
// /proc/meminfo); nullopt when the system does not report it.
std::optional<std::uint64_t> available_physical_bytes();

// Opens an http(s) link in the user's browser with xdg-open, run directly with
// an argument vector (never through a shell), without waiting for it. Returns false
// for any other scheme or when the helper cannot be started.
bool open_url(const std::string& url);

// Ignores the console break signal and broken pipes so a closed terminal or a
// dropped connection does not kill the program.
void ignore_break_signals();

// Forces the written data of an open, flushed file to the storage device.
// False on failure, with errno set.
bool sync_to_disk(std::FILE* file);

// Makes a rename inside `directory` durable; best effort, since the rename itself
// has already happened when this runs.
void sync_directory(const std::filesystem::path& directory);

// Asks the system to map the whole pages inside [data, data + bytes) for writing now, so
// that the first writes to a fresh buffer do not stop at every page. Best effort: does
// nothing where the system cannot.
void populate_for_writing(void* data, std::size_t bytes);

// A loaded plug-in library; unloaded when the owner goes.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    explicit DynamicLibrary(const std::filesystem::path& path);
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace telmora::platform
