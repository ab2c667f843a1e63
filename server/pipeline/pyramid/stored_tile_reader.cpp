/*
 * Reads tile records out of numbered data files and verifies their hashes. Each file is opened on
 * first use and its descriptor kept, indexed by file number, until closeAll() or destruction. The
 * mutex guards only the descriptor table; the reads themselves run outside it.
 */
#include "server/pipeline/pyramid/stored_tile_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/regular_file.h"
#include "common/storage/hashing.h"
#include "common/storage/tile_byte_range.h"

namespace telmora {

StoredTileReader::StoredTileReader(std::function<std::string(std::int64_t)> dataPath)
    : dataPath_(std::move(dataPath)) {}

StoredTileReader::~StoredTileReader() { closeAll(); }

// Must not run during a read(), which goes on using its descriptor after releasing the lock. A
// later read() opens its file again.
void StoredTileReader::closeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : descriptors_) {
        if (fd >= 0) ::close(fd);
    }
    descriptors_.clear();
}

int StoredTileReader::descriptor(std::uint64_t file) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Slots not opened yet hold -1, since 0 is a valid descriptor: asking for file 3 first makes
    // four slots. A failed open leaves its slot negative, so the next call retries.
    if (file >= descriptors_.size()) descriptors_.resize(file + 1, -1);
    int& fd = descriptors_[file];
    if (fd < 0) {
        const std::string path = dataPath_(static_cast<std::int64_t>(file));
        fd = open_regular_file_descriptor(path, O_RDONLY);
        if (fd < 0) {
            throw std::runtime_error(
                fmt::format("Stage3Writer::getTMSDataFromFile requesting from file ({}) that cannot be opened: {}: {}",
                            file, path, std::strerror(errno)));
        }
    }
    return fd;
}

void StoredTileReader::read(const TelMetadatum& record, std::vector<std::uint8_t>& bytes) const {
    const int fd = descriptor(record.file);
    // The writer may still be appending to this file: its length now bounds every record already written.
    const std::string path = dataPath_(static_cast<std::int64_t>(record.file));
    require_tile_in_file(path, record.startBytes, record.sizeBytes, open_file_length(fd, path), record.to_string());
    bytes.resize(record.sizeBytes);
    std::size_t got = 0;
    // pread may return less than asked: after 4096 of 10000 bytes, the next call wants 5904 from
    // startBytes + 4096. It leaves the file position alone, so threads can share the descriptor. A
    // return of 0 means the file ended early and is an error, or the loop would never finish.
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(record.startBytes + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw std::runtime_error(fmt::format(
                "Stage3Writer::getTMSDataFromFile encountered bad state when trying to read chunk: wrong number of "
                "bytes read ({} of {} from file {} at {} for {})",
                got, record.sizeBytes, record.file, record.startBytes, record.to_string()));
        }
        got += static_cast<std::size_t>(n);
    }
    Bytes32 digest{};
    blake3_hash(bytes.data(), bytes.size(), digest);
    // When this throws, `bytes` still holds the unverified data, so the caller must not use it.
    if (hash_differs(digest, record.hash) != 0) {
        throw std::runtime_error(
            fmt::format("Stage3Writer::getTMSDataFromFile failed to verify chunk. ({})", record.to_string()));
    }
}

}  // namespace telmora
