/*
 * Opens and reads files only after checking what kind of file the path leads to. The checks sit in
 * open_regular_file_descriptor; open_regular_file wraps its descriptor in a stream, and
 * read_regular_file reads that stream in chunks. A wrong kind of file travels up as an exception,
 * while a system failure comes back as -1, null or nullopt.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/owned_descriptor.h"

namespace telmora {

const char* file_kind_text(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

NotARegularFile::NotARegularFile(const std::string& path, mode_t mode)
    : std::runtime_error(fmt::format("File {} is {}, not a regular file", path, file_kind_text(mode))),
      directory_(S_ISDIR(mode)) {}

int open_regular_file_descriptor(const std::string& path, int access) {
    // Refused before the open where possible: opening a device can have effects of its own.
    struct stat status {};
    // A failed stat is not an error yet: the open below decides, so a missing path ends as -1 and
    // not as an exception.
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) throw NotARegularFile(path, status.st_mode);
    // The file may have been swapped since: the open does not wait, and the opened file is checked again.
    OwnedDescriptor fd(::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    if (::fstat(fd.get(), &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) throw NotARegularFile(path, status.st_mode);
    // A regular file never waits anyway; the descriptor is handed on as a plain open makes it.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    // Until this point the owner closes the descriptor on an early return or throw; from here the
    // caller must.
    return fd.release();
}

UniqueFile open_regular_file(const std::string& path, const char* mode) {
    int access = 0;
    if (std::strcmp(mode, "rb") == 0) {
        access = O_RDONLY;
    } else if (std::strcmp(mode, "rb+") == 0) {
        access = O_RDWR;
    } else {
        throw std::invalid_argument(fmt::format("open_regular_file takes mode rb or rb+, not {}", mode));
    }
    OwnedDescriptor fd(open_regular_file_descriptor(path, access));
    if (fd.get() < 0) return nullptr;
    UniqueFile file(::fdopen(fd.get(), mode));
    // A successful fdopen makes the stream close the descriptor, so the owner gives it up to avoid
    // a second close. When fdopen fails, the owner keeps it and closes it.
    if (file) fd.release();
    return file;
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path, std::size_t max_bytes) {
    const UniqueFile file = open_regular_file(path);
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    while (bytes.size() < max_bytes) {
        // With max_bytes 100000 the first pass asks for 65536 bytes and the second for 34464, so
        // the limit is never exceeded.
        const std::size_t wanted = std::min(sizeof chunk, max_bytes - bytes.size());
        const std::size_t got = std::fread(chunk, 1, wanted, file.get());
        bytes.insert(bytes.end(), chunk, chunk + got);
        // A short count means the end or an error, and only ferror tells which; on an error the
        // bytes read so far are dropped.
        if (got < wanted) {
            if (std::ferror(file.get())) return std::nullopt;
            break;
        }
    }
    return bytes;
}

}  // namespace telmora
