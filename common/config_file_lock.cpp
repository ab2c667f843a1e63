#include "common/config_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/regular_file.h"

namespace telmora {

std::filesystem::path ConfigFileLock::lock_path(const std::filesystem::path& config_file) {
    return config_file.string() + ".lock";
}

ConfigFileLock::ConfigFileLock(const std::filesystem::path& config_file, int wait_ms) {
    const std::string path = lock_path(config_file).string();
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error_ = fmt::format("cannot open the lock file {}: {}", path, std::strerror(errno));
        return;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error_ = fmt::format("cannot read the lock file {}: {}", path, std::strerror(errno));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        error_ = fmt::format("the lock file {} is {}, not a regular file", path, file_kind_text(status.st_mode));
        return;
    }
    // Updates hold the lock for a read and a write of a small file: a holder that keeps it
    // far longer is stopped or hung, and waiting on it for good would hang this program too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = fmt::format("cannot lock {}: {}", path, std::strerror(errno));
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = fmt::format("another program has held the lock file {} for {} ms", path, wait_ms);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fd_ = std::move(fd);
}

}  // namespace telmora
