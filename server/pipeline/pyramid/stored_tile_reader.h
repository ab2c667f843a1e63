#pragma once
// Reads stored tiles of a spectrogram data-file series from any number of threads at once,
// while one writer appends to the series: every thread reads through the reader's own
// read-only descriptors at explicit offsets, so no shared file position is touched, and
// only tiles whose records exist (whose bytes were written and flushed) are read.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/storage/tel_metadatum.h"

namespace telmora {

class StoredTileReader {
public:
    // dataPath gives the path of data file n.
    explicit StoredTileReader(std::function<std::string(std::int64_t)> dataPath);
    ~StoredTileReader();
    StoredTileReader(const StoredTileReader&) = delete;
    StoredTileReader& operator=(const StoredTileReader&) = delete;

    // The bytes a record points to, BLAKE3 digest checked; throws std::runtime_error when
    // the file is missing or short or the digest differs. Safe from any thread.
    void read(const TelMetadatum& record, std::vector<std::uint8_t>& bytes) const;

    // Closes every descriptor; the next read reopens. For files cut back or replaced, and
    // only while no read runs.
    void closeAll();

private:
    int descriptor(std::uint64_t file) const;

    std::function<std::string(std::int64_t)> dataPath_;
    mutable std::mutex mutex_;
    mutable std::vector<int> descriptors_;
};

}  // namespace telmora
