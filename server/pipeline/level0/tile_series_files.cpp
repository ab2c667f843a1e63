/*
 * Appends tile bytes to numbered data files and fixed-size records to one metadata file, keeping
 * the positions and running hash that a checkpoint needs. The constructor only opens the files and
 * leaves the series pending. The first append or position query then empties them, while a restore
 * called before that cuts them back to a checkpoint; either way the series is writing from then on
 * and can no longer be restored. A tile goes out through appendTile, whose returned file number
 * and offset say where it landed, and appendRecord extends the metadata and its hash.
 */
#include "server/pipeline/level0/tile_series_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/regular_file.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

constexpr auto kAppend = std::ios::out | std::ios::app | std::ios::binary;
constexpr auto kCreateEmpty = std::ios::out | std::ios::trunc | std::ios::binary;
// Unlike the two modes above, this one neither creates nor empties a file, and it honours a seek,
// so restore can continue at an exact position.
constexpr auto kUpdate = std::ios::in | std::ios::out | std::ios::binary;

// Restore compares names only, so a checkpoint still matches when its directory is written
// differently.
std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// A missing or unreadable file counts as empty, so callers need no separate existence test.
std::uint64_t size_or_zero(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

TileSeriesFiles::TileSeriesFiles(std::shared_ptr<spdlog::logger> logger, std::string directory, std::string basename,
                                 std::uint64_t firstFileIndex, const TileSeriesNaming& naming)
    : logger_(std::move(logger)),
      directory_(std::move(directory)),
      basename_(std::move(basename)),
      naming_(naming),
      fileIndex_(firstFileIndex) {
    fs::create_directories(directory_);
    dataPath_ = naming_.dataPathMkdirs(directory_, basename_, fileIndex_, true);
    // Opened without emptying: a checkpoint restore may still need these bytes.
    dataFile_.open(dataPath_, kAppend);
    if (!dataFile_) {
        throw std::runtime_error(
            fmt::format("Failed to open {} file {} in {} constructor", naming_.dataKind, fileIndex_, naming_.owner));
    }
    metaPath_ = naming_.metaPathMkdirs(directory_, basename_, true);
    metaFile_.open(metaPath_, kAppend);
    if (!metaFile_) throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", naming_.owner));
}

void TileSeriesFiles::startFresh() {
    // A file that is empty already is kept open as it is: emptying it anyway would have the
    // file system start writing all of it back as soon as it is closed, and the next
    // checkpoint's flush to disk wait for that.
    if (size_or_zero(dataPath_) != 0) {
        // An fstream that is still open refuses a second open, so it is closed first.
        dataFile_.close();
        dataFile_.open(dataPath_, kCreateEmpty);
        if (!dataFile_) {
            throw std::runtime_error(
                fmt::format("Failed to open {} file {} in {} constructor", naming_.dataKind, fileIndex_, naming_.owner));
        }
    }
    if (size_or_zero(metaPath_) != 0) {
        metaFile_.close();
        metaFile_.open(metaPath_, kCreateEmpty);
        if (!metaFile_) throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", naming_.owner));
    }
    // Without this, higher-numbered files of an earlier run would stay beside the new series if it
    // ends at a lower number.
    removeDataFilesAfter(fileIndex_);
    dataPosition_ = 0;
    metaPosition_ = 0;
    runningHash_.reset();
    digest_ = runningHash_.digest();
    // Zero makes the very first record trigger a whole-file check.
    nextWholeFileCheck_ = 0;
    state_ = State::Writing;
}

// Emptying is put off until the series is first used, which leaves restore its chance to find the
// old bytes. Every public method that writes or reports a position or hash passes through here.
void TileSeriesFiles::ensureWriting() {
    if (state_ == State::Pending) startFresh();
}

// Data files numbered above the current one can only be left over from an earlier run.
void TileSeriesFiles::removeDataFilesAfter(std::uint64_t fileIndex) {
    // Numbers are tried upwards until one cannot be removed, normally because it does not exist.
    // With files 3, 4 and 6 on disk and 2 current, 3 and 4 go, and the gap at 5 ends the search.
    for (std::uint64_t n = fileIndex + 1;; ++n) {
        const std::string stale = naming_.dataPath(directory_, basename_, n, true);
        std::error_code error;
        if (!fs::remove(stale, error)) break;
        logger_->info("Removed stale {} file {}", naming_.dataKind, stale);
    }
}

TileSeriesFiles::Placement TileSeriesFiles::appendTile(const std::uint8_t* data, std::size_t size) {
    ensureWriting();
    // A tile this large would not fit even an empty file, so rolling over could not help.
    if (size >= dataFileLimit_) {
        throw std::runtime_error(fmt::format("Tile of {} bytes does not fit a {} file of at most {} bytes", size,
                                             naming_.dataKind, dataFileLimit_ - 1));
    }
    std::uint64_t position = dataPosition_;
    // Reaching the limit exactly also rolls over, so a file holds at most limit - 1 bytes. With a
    // limit of 4096 and position 4000, a tile of 95 bytes stays (4095), while one of 96 starts the
    // next file at offset 0.
    if (static_cast<std::int64_t>(position) + static_cast<std::int64_t>(size) >=
        static_cast<std::int64_t>(dataFileLimit_)) {
        dataFile_.close();
        ++fileIndex_;
        dataPath_ = naming_.dataPathMkdirs(directory_, basename_, fileIndex_, true);
        // The new number may already exist from an earlier run, so it is opened emptied; position
        // 0 is then true of the file as well.
        dataFile_.open(dataPath_, kCreateEmpty);
        if (!dataFile_) throw std::runtime_error(fmt::format(fmt::runtime(naming_.rollOverFailure), fileIndex_));
        position = 0;
        dataPosition_ = 0;
    }
    logger_->trace("Writing {} bytes to {} file {} at position {}", size, naming_.dataKind, fileIndex_, position);
    dataFile_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Flushing before the test brings a failed write to light here, before the position moves on
    // and the caller records the placement.
    dataFile_.flush();
    if (!dataFile_) {
        throw std::runtime_error(fmt::format("Failed to write {} bytes to {} file {}", size, naming_.dataKind, dataPath_));
    }
    dataPosition_ = position + size;
    return {fileIndex_, position};
}

void TileSeriesFiles::appendRecord(const MetadatumRecord& record) {
    ensureWriting();
    // The metadata file must still end where this writer's last record ended.
    if (naming_.verifyRecords && size_or_zero(metaPath_) != metaPosition_) raiseMetaMismatch();
    metaFile_.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    metaFile_.flush();
    if (!metaFile_) throw std::runtime_error(fmt::format("Failed to write a record to meta file {}", metaPath_));
    // Kept from before the position advances, as the read-back below starts at this offset.
    const std::uint64_t recordStart = metaPosition_;
    metaPosition_ += record.size();
    runningHash_.update(record.data(), record.size());
    digest_ = runningHash_.digest();
    if (!naming_.verifyRecords) return;

    // The file must hold exactly this record at its end. Changes further back are caught
    // by hashing the whole file each time it has doubled, which keeps the cost of all
    // checks proportional to the bytes written.
    const UniqueFile onDisk = open_regular_file(metaPath_);
    MetadatumRecord readBack{};
    // The tests run in order and stop at the first failure, so a file that could not be opened is
    // never read. The size test also catches bytes added behind the record.
    const bool intact = onDisk && size_or_zero(metaPath_) == metaPosition_ &&
                        fseeko(onDisk.get(), static_cast<off_t>(recordStart), SEEK_SET) == 0 &&
                        std::fread(readBack.data(), 1, readBack.size(), onDisk.get()) == readBack.size() &&
                        readBack == record;
    if (!intact) raiseMetaMismatch();
    // With 88-byte records in a fresh series, the whole file is hashed at 88, 176, 352 and 704
    // bytes, that is after records 1, 2, 4 and 8.
    if (metaPosition_ >= nextWholeFileCheck_) {
        if (blake3_file_hex(metaPath_) != bytes32_to_hex(digest_)) raiseMetaMismatch();
        nextWholeFileCheck_ = 2 * metaPosition_;
    }
}

void TileSeriesFiles::raiseMetaMismatch() {
    throw std::runtime_error(fmt::format("Meta file {} has hash {} but expected {}", metaPath_,
                                         blake3_file_hex(metaPath_), bytes32_to_hex(digest_)));
}

// Moves a pending series to a checkpoint: names, sizes and the hash of the metadata prefix are
// checked first, then the files are cut, reopened and the counters set. The state becomes Writing
// only at the very end.
void TileSeriesFiles::restore(const std::string& checkpointMetaPath, const std::string& checkpointDataPath,
                              std::uint64_t metaPosition, std::uint64_t dataPosition, std::uint64_t fileIndex,
                              const std::string& expectedHash) {
    if (state_ != State::Pending) {
        throw std::runtime_error(fmt::format("{} cannot resume from a checkpoint after writing tiles", naming_.owner));
    }
    // Every check comes before the files are touched, so a refused checkpoint leaves
    // them as they were.
    const std::string dataPath = naming_.dataPath(directory_, basename_, fileIndex, true);
    if (file_name(checkpointDataPath) != file_name(dataPath)) {
        throw std::runtime_error(fmt::format("Checkpoint file has {} file {} but expected {}", naming_.dataKind,
                                             checkpointDataPath, dataPath));
    }
    if (!fs::is_regular_file(dataPath)) {
        throw std::runtime_error(
            fmt::format("Failed to open {} file {} in {} constructor", naming_.dataKind, fileIndex, naming_.owner));
    }
    // A longer file is expected, since tiles may follow the checkpoint. A shorter one is refused,
    // because resize_file would fill the missing bytes with zeros.
    if (size_or_zero(dataPath) < dataPosition) {
        throw std::runtime_error(
            fmt::format("Failed to seek to position {} in {} file {}", dataPosition, naming_.dataKind, dataPath));
    }

    const std::string metaPath = naming_.metaPath(directory_, basename_, true);
    if (metaPosition % kMetadatumRecordBytes != 0) {
        throw std::runtime_error(fmt::format("Checkpoint position {} in meta file {} is not a whole number of records",
                                             metaPosition, metaPath));
    }
    if (file_name(checkpointMetaPath) != file_name(metaPath)) {
        throw std::runtime_error(
            fmt::format("Checkpoint file has meta file {} but expected {}", checkpointMetaPath, metaPath));
    }
    UniqueFile metaIn = open_regular_file(metaPath);
    if (!metaIn) throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", naming_.owner));
    Blake3Hasher prefixHash;
    std::vector<char> buffer(1 << 20);
    std::uint64_t remaining = metaPosition;
    // Only the first metaPosition bytes are hashed, a mebibyte at a time at most; records after
    // the checkpoint do not count.
    while (remaining > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        const std::size_t got = std::fread(buffer.data(), 1, chunk, metaIn.get());
        prefixHash.update(buffer.data(), got);
        remaining -= got;
        // A short read leaves remaining above zero, which is refused below even before the hashes
        // are compared.
        if (got < chunk) break;
    }
    metaIn.reset();
    const std::string prefixHex = prefixHash.hex();
    if (remaining > 0 || prefixHex != expectedHash) {
        throw std::runtime_error(fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}",
                                             metaPath, naming_.metaKind, prefixHex, expectedHash));
    }

    // Cut both files back to the checkpoint and drop data files written after it.
    dataFile_.close();
    // Both append streams from the constructor are closed before the files are resized and
    // reopened for update.
    metaFile_.close();
    fileIndex_ = fileIndex;
    dataPath_ = dataPath;
    metaPath_ = metaPath;
    fs::resize_file(dataPath_, dataPosition);
    fs::resize_file(metaPath_, metaPosition);
    // fileIndex_ already holds the checkpoint's number here, so the files removed are those after
    // it.
    removeDataFilesAfter(fileIndex_);

    dataFile_.open(dataPath_, kUpdate);
    if (!dataFile_) {
        throw std::runtime_error(
            fmt::format("Failed to open {} file {} in {} constructor", naming_.dataKind, fileIndex_, naming_.owner));
    }
    // Update mode opens at offset 0, so without the seek new tiles would overwrite the ones kept.
    if (!dataFile_.seekp(static_cast<std::streamoff>(dataPosition))) {
        throw std::runtime_error(
            fmt::format("Failed to seek to position {} in {} file {}", dataPosition, naming_.dataKind, dataPath_));
    }
    metaFile_.open(metaPath_, kUpdate);
    if (!metaFile_) throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", naming_.owner));
    if (!metaFile_.seekp(static_cast<std::streamoff>(metaPosition))) {
        throw std::runtime_error(fmt::format("Failed to seek to position {} in meta file {}", metaPosition, metaPath_));
    }

    dataPosition_ = dataPosition;
    metaPosition_ = metaPosition;
    // The hasher has consumed exactly the kept prefix, so later records extend it without
    // rereading the file.
    runningHash_ = prefixHash;
    digest_ = runningHash_.digest();
    // The prefix has just been hashed, so the next full check waits until the file has doubled:
    // resuming at 880 bytes sets it to 1760.
    nextWholeFileCheck_ = 2 * metaPosition_;
    state_ = State::Writing;
}

// Asking for a position is not passive: on a pending series it empties the files, after which
// restore is refused. The same holds for metaPosition and metaHash.
std::uint64_t TileSeriesFiles::dataPosition() {
    ensureWriting();
    return dataPosition_;
}

std::uint64_t TileSeriesFiles::metaPosition() {
    ensureWriting();
    return metaPosition_;
}

std::string TileSeriesFiles::metaHash() {
    ensureWriting();
    digest_ = runningHash_.digest();
    return bytes32_to_hex(digest_);
}

}  // namespace telmora
