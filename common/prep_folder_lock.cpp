#include "common/prep_folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/owned_descriptor.h"
#include "common/regular_file.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Whether `path` still names the file that `status` describes.
bool names_file(const fs::path& path, const struct stat& status) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == status.st_dev && now.st_ino == status.st_ino;
}

// "process 1234, run_job" from the holder's "1234 run_job" line; empty when the file holds
// no process id. The file is in a folder others can write to: only printable text is shown.
std::string holder_text(int fd) {
    char bytes[256] = {};
    const ssize_t got = ::pread(fd, bytes, sizeof bytes - 1, 0);
    if (got <= 0) return {};
    const std::string line(bytes, std::strcspn(bytes, "\n"));
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (line.empty() || digits == 0) return {};
    std::string text = "process " + line.substr(0, digits);
    if (digits != std::string::npos && line[digits] == ' ' && digits + 1 < line.size()) {
        std::string program = line.substr(digits + 1);
        for (char& c : program)
            if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
        text += ", " + program;
    }
    return text;
}

// The holder writes its line right after taking the lock: a job that comes in between
// waits a moment for it.
std::string wait_for_holder_text(int fd) {
    std::string text = holder_text(fd);
    for (int i = 0; i < 100 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = holder_text(fd);
    }
    return text;
}

}  // namespace

PrepFolderLock::PrepFolderLock(const fs::path& prep_folder) : path_(prep_folder / kFileName) {
    fs::create_directories(prep_folder);
    for (;;) {
        // Refused before the open where possible: opening a device can have effects of its own.
        struct stat status {};
        if (::lstat(path_.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            throw NotARegularFile(path_.string(), status.st_mode);
        // Neither truncated nor written before the lock is held: a refused job changes nothing.
        OwnedDescriptor fd(
            ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
        if (fd.get() < 0) {
            const int error = errno;
            if (error == ELOOP && ::lstat(path_.c_str(), &status) == 0)
                throw NotARegularFile(path_.string(), status.st_mode);
            throw std::runtime_error(
                fmt::format("Cannot open the lock file {}: {}", path_.string(), std::strerror(error)));
        }
        if (::fstat(fd.get(), &status) != 0)
            throw std::runtime_error(
                fmt::format("Cannot read the lock file {}: {}", path_.string(), std::strerror(errno)));
        if (!S_ISREG(status.st_mode)) throw NotARegularFile(path_.string(), status.st_mode);

        const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK)
            throw std::runtime_error(
                fmt::format("Cannot lock the lock file {}: {}", path_.string(), std::strerror(errno)));
        // A holder that ended removed the file it held: the one opened may be that one.
        if (!names_file(path_, status)) continue;
        // A second name is another file's: writing the holder's line would change that file.
        if (::fstat(fd.get(), &status) == 0 && status.st_nlink != 1)
            throw std::runtime_error(fmt::format(
                "The lock file {} has {} names: it is another file's too and is left as it is; remove it",
                path_.string(), status.st_nlink));
        if (!locked) {
            const std::string holder = wait_for_holder_text(fd.get());
            throw PrepFolderBusy(fmt::format(
                "Another job ({}) is using the preparation folder {}; wait for it to end or stop it",
                holder.empty() ? std::string("process unknown") : holder, prep_folder.string()));
        }
        fd_ = std::move(fd);
        break;
    }
    const int error = ::ftruncate(fd_.get(), 0) != 0
                          ? errno
                          : fd_.write_all(fmt::format("{} {}\n", ::getpid(), program_invocation_short_name));
    if (error != 0) {
        ::unlink(path_.c_str());
        throw std::runtime_error(fmt::format("Failed to write the lock file {}: {}", path_.string(), std::strerror(error)));
    }
}

PrepFolderLock::~PrepFolderLock() {
    // Removed while still held, so that a job that opened it meanwhile sees it was
    // swapped and opens the folder's lock file again. A file that stays is harmless:
    // it is unlocked once closed.
    struct stat status {};
    if (::fstat(fd_.get(), &status) == 0 && names_file(path_, status)) ::unlink(path_.c_str());
}

}  // namespace telmora
