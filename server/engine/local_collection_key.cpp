#include "server/engine/local_collection_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/owned_descriptor.h"
#include "common/regular_file.h"
#include "common/storage/atomic_file.h"
#include "common/storage/identifier_checks.h"

namespace telmora {

namespace {

// The file is a few lines of text; anything longer is not a key file.
constexpr std::size_t kMaxKeyFileBytes = 256;

std::string system_error_text(int error) { return std::strerror(error); }

// The key file opened for reading, or an invalid descriptor when there is none. Links are
// not followed, and a named pipe does not make the open wait for a writer.
OwnedDescriptor open_key_file(const std::string& path) {
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    const int error = errno;
    if (error == ENOENT) return fd;
    struct stat link {};
    if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        throw RefusedKeyFile(fmt::format(
            "Key file {} is a symbolic link, and links are not followed for a collection key. Replace the link "
            "with the key file itself (mode 600), or tick Force Clean to process the collection anew.",
            path));
    throw std::runtime_error(fmt::format("Failed to open key file {}: {}", path, system_error_text(error)));
}

// The opened file itself must be a regular file of this user that only this user can read
// or write: anything else could be swapped or read by someone else, or never end.
void check_key_file(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        throw std::runtime_error(fmt::format("Failed to inspect key file {}: {}", path, system_error_text(errno)));
    if (!S_ISREG(status.st_mode))
        throw RefusedKeyFile(fmt::format(
            "Key file {} is {}, not a regular file. Move it out of the prep folder, or tick Force Clean to process "
            "the collection anew.",
            path, file_kind_text(status.st_mode)));
    if (status.st_uid != ::geteuid())
        throw RefusedKeyFile(fmt::format(
            "Key file {} belongs to user id {}, not to this user (id {}); a collection key is only read from a "
            "file of its own user.",
            path, status.st_uid, ::geteuid()));
    const mode_t permissions = status.st_mode & 07777;
    if ((permissions & (S_IRWXG | S_IRWXO)) != 0)
        throw RefusedKeyFile(fmt::format(
            "Key file {} is open to other users (mode {:04o}), but a collection key must be readable by its "
            "owner only. Make it private with: chmod 600 {}",
            path, permissions, path));
}

}  // namespace

std::string local_key_path(const std::string& folder, const std::string& basename) {
    return (std::filesystem::path(folder) / (basename + ".key")).string();
}

void save_local_key(const std::string& folder, const TMCMetadata& record) {
    const std::string path = local_key_path(folder, record.basename);
    // Like the collection's other writers, the key's writer makes a missing prep folder.
    std::filesystem::create_directories(folder);
    // Created with the owner-only mode, so the key is never readable by others, not even briefly.
    const auto result = write_text_atomically(path,
                                              record.uuid + "\n" + bytes32_to_hex(record.encryption_key) + "\n" +
                                                  bytes16_to_hex(record.encryption_iv) + "\n",
                                              0600);
    if (!result.ok()) throw std::runtime_error(fmt::format("Failed to save key file {}: {}", path, result.message()));
}

std::optional<LocalCollectionKey> load_local_key(const std::string& folder, const std::string& basename) {
    const std::string path = local_key_path(folder, basename);
    const OwnedDescriptor fd = open_key_file(path);
    if (fd.get() < 0) return std::nullopt;
    check_key_file(fd.get(), path);

    std::string text(kMaxKeyFileBytes + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("Failed to read key file {}: {}", path, system_error_text(errno)));
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    text.resize(size);

    const BrokenKeyFile broken(fmt::format("Key file {} does not hold a uuid, a key and an IV", path));
    if (size > kMaxKeyFileBytes) throw broken;
    std::istringstream lines(text);
    std::string uuid, key_hex, iv_hex, rest;
    if (!std::getline(lines, uuid) || !std::getline(lines, key_hex) || !std::getline(lines, iv_hex) ||
        std::getline(lines, rest))
        throw broken;
    LocalCollectionKey stored;
    if (!is_canonical_uuid(uuid) || !hex_to_bytes32(key_hex, stored.key) || !hex_to_bytes16(iv_hex, stored.iv))
        throw broken;
    stored.uuid = uuid;
    return stored;
}

void remove_local_key(const std::string& folder, const std::string& basename) {
    std::filesystem::remove(local_key_path(folder, basename));
}

}  // namespace telmora
