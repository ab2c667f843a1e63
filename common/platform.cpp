/*
 * Operating-system calls behind small functions: environment lookup, a memory figure, launching a
 * helper, signal dispositions, page population, loaded libraries and flushing to storage. Failures
 * come back as empty values, false or a stored error text, and the best-effort calls drop them.
 * DynamicLibrary keeps its handle between calls, so pointers from symbol() should be used only
 * while that object, or the one it was moved into, still holds the library.
 */
#include "common/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace telmora::platform {

namespace {

// A variable set to nothing counts as unset, so share_directory falls through to its next choice.
// The value is copied because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::filesystem::path share_directory() {
    if (auto share = env("TELMORA_SHARE")) return *share;
    if (auto appdata = env("APPDATA")) return std::filesystem::path(*appdata) / "telmora";
    if (auto xdg = env("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "telmora";
    if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local" / "share" / "telmora";
    return {};
}

std::optional<std::uint64_t> available_physical_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        // A line "MemAvailable: 2048 kB" gives 2048 * 1024 = 2097152 bytes; a line without a
        // number in second place fails to parse and is skipped.
        if (fields >> key >> kib && key == "MemAvailable:") return kib * 1024;
    }
    return std::nullopt;
}

bool open_url(const std::string& url) {
    // Searching backwards from position 0 is a case-sensitive prefix test, so an option-like value
    // or a file path never reaches the helper's arguments.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // Without a desktop session xdg-open runs the browser in the foreground and waits
    // for it, so the helper is reaped on the side: the GUI thread never waits for it.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

void ignore_break_signals() {
    std::signal(SIGINT, SIG_IGN);
    // A write to a closed pipe now fails with EPIPE, which the writer has to handle. Ignored
    // signals stay ignored across exec, so helpers spawned later inherit this.
    std::signal(SIGPIPE, SIG_IGN);
}

void populate_for_writing(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Only pages wholly inside the range: the ones at its edges may belong to other data.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    // With 4096-byte pages, data at 5000 and 10000 bytes, begin rounds up to 8192 and end rounds
    // down to 12288: one page. A range without a whole page gives end <= begin and is skipped.
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

DynamicLibrary::DynamicLibrary(const std::filesystem::path& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its state when read, so it is called once and the text copied.
        const char* message = dlerror();
        error_ = message != nullptr ? message : "unknown error";
    }
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

// The source is left with a null handle, so its destructor does not unload the library.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // Without this test a self-move would close the library and then keep the stale handle.
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

void* DynamicLibrary::symbol(const char* name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

bool sync_to_disk(std::FILE* file) {
    // fsync sees only what the kernel has; bytes still in the stdio buffer would be missed, hence
    // the flush required beforehand.
    return ::fsync(::fileno(file)) == 0;
}

void sync_directory(const std::filesystem::path& directory) {
    // The parent path of a bare file name is empty, meaning the current directory.
    const std::string name = directory.empty() ? std::string(".") : directory.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace telmora::platform
