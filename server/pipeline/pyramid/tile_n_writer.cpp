/*
 * Appends pyramid tiles behind the level-0 tiles of a collection and resumes from a checkpoint by
 * cutting the files back. Calls go in order: prepare finds where level 0 ends and opens the files,
 * loadCheckpoint fixes the write positions and primes the running hash, and only then may tiles be
 * written and checkpoints taken. A tile passes from image planes to PNG bytes to a FlatBuffers
 * buffer with its digest, and its bytes are flushed before its record is written. Write positions,
 * open handles and running hash describe one state and have to change together.
 */
#include "server/pipeline/pyramid/tile_n_writer.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <fmt/ranges.h>
#include <opencv2/imgcodecs.hpp>

#include "checkpoint_generated.h"
#include "common/available_memory.h"
#include "common/regular_file.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"
#include "common/png/tile_png_encoder.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Written by saveCheckpoint and demanded by loadCheckpoint. A stored checkpoint with another kind
// is not resumed, so changing this value makes existing checkpoints of this stage restart after
// level 0.
constexpr std::int8_t kLevelNCheckpointKind = 2;
// One MiB per read keeps hash_prefix's memory use bounded however long the metadata file is; the
// digest does not depend on the chunk size.
constexpr std::size_t kHashChunkBytes = std::size_t{1} << 20;

// Falls back to spdlog's default logger when no logger of this name is registered. The choice is
// made once, at construction, so a logger registered later is not picked up.
std::shared_ptr<spdlog::logger> named_logger(const char* name) {
    auto logger = spdlog::get(name);
    return logger ? logger : spdlog::default_logger();
}

// False for a missing path as well as for a directory, which lets callers count upwards through
// data files until this fails.
bool regular_file(const std::string& path) { return fs::is_regular_file(fs::path(path)); }

}  // namespace

// The record is dereferenced in the initialisers, so it must not be null, and metadata_ must stay
// declared before the members taken from it. The path callback given to reader_ captures this, so
// the object has to keep its address; the deleted copy operations ensure that. No file is opened
// here.
TileNWriter::TileNWriter(std::string dir, std::shared_ptr<TMCMetadata> metadata)
    : logger_(named_logger("Stage3Writer")),
      dir_(std::move(dir)),
      metadata_(std::move(metadata)),
      basename_(metadata_->basename),
      tileHeight_(metadata_->tileSize.height),
      tileWidth_(metadata_->tileSize.width),
      reader_([this](std::int64_t index) { return tmsPath(index); }) {}

TileNWriter::~TileNWriter() = default;

// The index is cast to unsigned, so -1, the value of curFileInd_ when no level-0 tile is known,
// must not get here: it would wrap to a huge file number.
std::string TileNWriter::tmsPath(std::int64_t index) const {
    return tms_path(dir_, basename_, static_cast<std::uint64_t>(index), false);
}

std::string TileNWriter::tmmPath() const { return tmm_path(dir_, basename_, false); }

// Works out the end of level 0 from the records alone, then opens the data files so that
// fbFile_[n] is data file n. Nothing is cut here: pyramid data of an earlier run stays until
// loadCheckpoint decides how much of it to keep. Throws when there is no level-0 tile, since there
// is then no data file to append to.
std::shared_ptr<TelMetadatumSet> TileNWriter::prepare() {
    // Positions and hash of an earlier use no longer hold, so writing stays barred until
    // loadCheckpoint has run again.
    primed_ = false;
    const std::string metaPath = tmmPath();
    auto tiles = loadTMM(metaPath, false, logger_, 0, "");
    logger_->debug("Loaded {} tiles from {}", tiles->size(), metaPath);

    // Gathered before the pyramid records are dropped, so the log shows what an earlier run left
    // behind. Neither map affects the result.
    std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> counts;
    std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::uint64_t>> files;
    for (const auto& tile : *tiles) {
        ++counts[{tile->tz, tile->fz}];
        files[{tile->tz, tile->fz}].insert(tile->file);
    }
    logger_->debug("Tile counts:");
    for (const auto& [zoom, count] : counts) logger_->debug("tz={} fz={} count={}", zoom.first, zoom.second, count);
    logger_->debug("Tile files:");
    for (const auto& [zoom, indices] : files) {
        logger_->debug("tz={} fz={} files={}", zoom.first, zoom.second, fmt::join(indices, ","));
    }

    // Erasing invalidates the iterator of the erased element, so the loop continues from the one
    // that erase returns.
    for (auto it = tiles->begin(); it != tiles->end();) {
        it = ((*it)->tz != 0 || (*it)->fz != 0) ? tiles->erase(it) : std::next(it);
    }
    // Two passes are needed because stop bytes can only be compared within the last file, which is
    // known after the first pass. With tiles ending at byte 900 of file 0 and at bytes 400 and 700
    // of file 1, the result is file 1, position 700; the 900 must not count.
    curFileInd_ = -1;
    for (const auto& tile : *tiles) {
        logger_->trace("Tile {} {} {} {}", tile->ti, tile->fi, tile->tz, tile->fz);
        if (tile == *tiles->begin()) logger_->debug("First level 0 tile: {}", tile->to_string());
        curFileInd_ = std::max(curFileInd_, static_cast<std::int64_t>(tile->file));
    }
    logger_->debug("Now have {} tiles", tiles->size());
    curFilePos_ = 0;
    for (const auto& tile : *tiles) {
        if (static_cast<std::int64_t>(tile->file) == curFileInd_) {
            curFilePos_ = std::max(curFilePos_, static_cast<std::int64_t>(tile->stopByte));
        }
    }
    logger_->debug("curFileInd = {}, curFilePos = {}", curFileInd_, curFilePos_);

    // The pyramid is appended after level 0, so level 0 must be the file's first records.
    level0MetaBytes_ = tiles->size() * kMetadatumRecordBytes;
    {
        // Rereads as many records as there are level-0 tiles and demands that each is level 0.
        // With 3 such tiles, a pyramid record among the first 3 means that cutting the file at 3
        // records would lose a level-0 record, so it throws instead.
        FilePtr scan = open_regular_file(metaPath);
        if (!scan) throw std::runtime_error(fmt::format("Unable to open {}", metaPath));
        MetadatumRecord record{};
        for (std::size_t i = 0; i < tiles->size(); ++i) {
            if (std::fread(record.data(), 1, record.size(), scan.get()) != record.size()) {
                throw std::runtime_error(fmt::format("Failed to read {}", metaPath));
            }
            const auto tile = TelMetadatum::from_record(record);
            if (tile->tz != 0 || tile->fz != 0) {
                throw std::runtime_error(fmt::format(
                    "Metadata file {} holds pyramid record {} before the end of its level-0 records", metaPath,
                    tile->key_string()));
            }
        }
    }

    fbFile_.clear();
    // The descriptors may refer to files as they were before this call; the next read opens them
    // afresh.
    reader_.closeAll();
    // Files before the last level-0 one are complete and are opened for reading only; appending
    // begins in the last one.
    for (std::int64_t n = 0; n < curFileInd_; ++n) {
        FilePtr file = open_regular_file(tmsPath(n), "rb");
        if (!file) throw std::runtime_error(fmt::format("Failed to open tms file {} in read mode in Stage3Writer prepare", n));
        fbFile_.push_back(std::move(file));
    }
    // The mode "rb+" allows writing without truncating, which keeps the level-0 tiles in this
    // file. With no level-0 tile the index is -1, no path is built and the null handle leads to
    // the throw below.
    FilePtr current = curFileInd_ >= 0 ? open_regular_file(tmsPath(curFileInd_), "rb+") : nullptr;
    if (!current) {
        throw std::runtime_error(
            fmt::format("Failed to open tms file {} in read/write mode in Stage3Writer prepare", curFileInd_));
    }
    fbFile_.push_back(std::move(current));
    if (static_cast<std::int64_t>(fbFile_.size()) != curFileInd_ + 1) {
        throw std::runtime_error("Error in file indexing in Stage3Writer.prepare()");
    }
    std::FILE* data = fbFile_.back().get();
    const int seekStatus = fseeko(data, curFilePos_, SEEK_SET);
    logger_->debug("Have {} existing level 0 files", fbFile_.size());
    if (seekStatus != 0 || std::ferror(data)) {
        throw std::runtime_error("Failed to move put pointer to end of stage 1 in tms!");
    }
    // Kept apart from the current position, which moves with each write: restartAfterLevel0
    // returns to these values and checkpointUsable refuses positions before them.
    level0FileInd_ = curFileInd_;
    level0FilePos_ = curFilePos_;

    // Opened for update rather than in append mode, because append mode would put writes at the
    // end of the file whatever the seek position.
    metaFile_ = open_regular_file(metaPath, "rb+");
    if (!metaFile_) {
        throw std::runtime_error(fmt::format("Failed to open tmm file {} for appending in Stage3Writer prepare", metaPath));
    }
    if (fseeko(metaFile_.get(), static_cast<off_t>(level0MetaBytes_), SEEK_SET) != 0) {
        throw std::runtime_error(fmt::format("Failed to seek to position {} in meta file {}", level0MetaBytes_, metaPath));
    }
    return tiles;
}

// Reads through the same streams and the one readBuffer_ that belong to the writer, so it moves
// file positions and overwrites the tile returned before. It has to run on the writing thread;
// other threads go through reader().
const fb::SpectrogramTile* TileNWriter::getTMSDataFromFile(const TelMetadatum& record) {
    if (record.file >= fbFile_.size()) {
        throw std::runtime_error(
            fmt::format("Stage3Writer::getTMSDataFromFile requesting from file ({}) beyond what's available ({})",
                        record.file, fbFile_.size()));
    }
    std::FILE* file = fbFile_[record.file].get();
    if (fseeko(file, static_cast<off_t>(record.startBytes), SEEK_SET) != 0) {
        throw std::runtime_error(
            "Stage3Writer::getTMSDataFromFile encountered bad state when trying to seek to chunk: status");
    }
    if (std::ferror(file)) {
        throw std::runtime_error(
            "Stage3Writer::getTMSDataFromFile encountered bad state when trying to seek to chunk: ferror");
    }
    readBuffer_.assign(record.sizeBytes, 0);
    logger_->trace("Attempting to read {}", record.to_string());
    const std::size_t got = std::fread(readBuffer_.data(), 1, readBuffer_.size(), file);
    if (got != readBuffer_.size()) {
        logger_->debug("Failed to read {} bytes from file {} at {}. Only read {} bytes. Was attempting to read {}.",
                       record.sizeBytes, record.file, record.startBytes, got, record.to_string());
        throw std::runtime_error(
            "Stage3Writer::getTMSDataFromFile encountered bad state when trying to read chunk: wrong number of bytes "
            "read");
    }
    // The digest is compared before the bytes are interpreted, so a record whose position or
    // content no longer matches is reported here and not as a garbled tile.
    Bytes32 digest{};
    blake3_hash(readBuffer_.data(), readBuffer_.size(), digest);
    if (hash_differs(digest, record.hash) != 0) {
        logger_->debug("getTMSDataFromFile failed to verify {}", record.to_string());
        throw std::runtime_error("Stage3Writer::getTMSDataFromFile failed to verify chunk.");
    }
    // A FlatBuffers buffer starts with the offset of its root table, which GetRoot reads without a
    // length check. A record of 3 bytes could match its digest and still be too short for that
    // 4-byte offset.
    if (readBuffer_.size() < sizeof(flatbuffers::uoffset_t)) {
        throw std::runtime_error(fmt::format("Stored tile {} is too short to hold a tile", record.to_string()));
    }
    // The result points into readBuffer_ and owns nothing.
    return flatbuffers::GetRoot<fb::SpectrogramTile>(readBuffer_.data());
}

// One encoder per thread lets calls run in parallel without a lock and without building an encoder
// for each plane.
void TileNWriter::encodePlane(const cv::Mat& plane, std::vector<std::uint8_t>& png) {
    thread_local TilePngEncoder encoder;
    encoder.encode(plane, png);
}

void TileNWriter::encodeMask(const cv::Mat& mask, std::vector<std::uint8_t>& png) {
    // Masks are mostly one value throughout (full coverage): their bytes are made once per thread.
    thread_local std::vector<std::uint8_t> uniformPng;
    thread_local std::uint8_t uniformValue = 0;
    thread_local cv::Size uniformSize;
    std::uint8_t value = 0;
    // A mask with mixed values is encoded directly and leaves the cached bytes as they were, so
    // the next uniform mask can still use them.
    if (!is_uniform(mask, value)) {
        encodePlane(mask, png);
        return;
    }
    // The cache holds one entry, keyed by size and value. Masks of 255, 255, 0 and 255 with equal
    // size are encoded at the first, third and fourth call. The value and size are noted only
    // after encoding has succeeded.
    if (uniformPng.empty() || uniformSize != mask.size() || uniformValue != value) {
        uniformPng.clear();
        encodePlane(mask, uniformPng);
        uniformValue = value;
        uniformSize = mask.size();
    }
    // Copied, not moved, because the cached bytes must remain for the next mask.
    png = uniformPng;
}

// Fills the builder first and hashes last, since the digest has to cover the finished buffer
// exactly as writeEncoded will write it. The PNG vectors are passed by address and need to live
// only for this call.
void TileNWriter::assembleTile(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, float scale,
                               float offset, const std::vector<std::uint8_t>& meanPng,
                               const std::vector<std::uint8_t>& peakPng, const std::vector<std::uint8_t>& maskPng,
                               EncodedTile& encoded) {
    finish_spectrogram_tile(encoded.builder,
                            SpectrogramTileContent{ti, fi, tz, fz, scale, offset, &meanPng, &peakPng, &maskPng});
    encoded.ti = ti;
    encoded.fi = fi;
    encoded.tz = tz;
    encoded.fz = fz;
    blake3_hash(encoded.data(), encoded.size(), encoded.digest);
}

void TileNWriter::encodeTile(const cv::Mat& meanImage, const cv::Mat& peakImage, const cv::Mat& maskImage,
                             std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, float scale,
                             float offset, EncodedTile& encoded) {
    // These buffers keep their capacity between tiles on the same thread, which saves three
    // allocations for each tile once they have grown.
    thread_local std::vector<std::uint8_t> meanPng;
    thread_local std::vector<std::uint8_t> peakPng;
    thread_local std::vector<std::uint8_t> maskPng;
    // Only the encoding is wrapped, to add the tile's keys to the message; an exception from
    // assembleTile passes through unchanged.
    try {
        encodePlane(meanImage, meanPng);
        encodePlane(peakImage, peakPng);
        encodeMask(maskImage, maskPng);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            fmt::format("Failed to encode the planes of tile {} {} {} {} as PNG: {}", ti, fi, tz, fz, e.what()));
    }
    assembleTile(ti, fi, tz, fz, scale, offset, meanPng, peakPng, maskPng, encoded);
}

// Uses the member encoded_ as its workspace, so unlike encodeTile it must not run on two threads
// at once.
TelMetadatumPtr TileNWriter::saveChunkToDisk(const cv::Mat& meanImage, const cv::Mat& peakImage,
                                             const cv::Mat& maskImage, std::int64_t ti, std::int64_t fi,
                                             std::int64_t tz, std::int64_t fz, float scale, float offset) {
    encodeTile(meanImage, peakImage, maskImage, ti, fi, tz, fz, scale, offset, encoded_);
    return writeEncoded(encoded_);
}

// Appends the bytes, flushes them, then appends the record and extends the hash. That order means
// a record that can be read points to bytes already handed to the operating system, which reader()
// depends on. One thread at a time may call this, and the order of calls is the order of the
// records.
TelMetadatumPtr TileNWriter::writeEncoded(const EncodedTile& encoded) {
    if (!primed_) throw std::runtime_error("Stage3Writer::saveChunkToDisk called before loadCheckpoint");
    const std::int64_t ti = encoded.ti;
    const std::int64_t fi = encoded.fi;
    const std::int64_t tz = encoded.tz;
    const std::int64_t fz = encoded.fz;
    const auto len = static_cast<std::int64_t>(encoded.size());
    const std::uint8_t* bytes = encoded.data();

    std::FILE* file = fbFile_.at(static_cast<std::size_t>(curFileInd_)).get();
    // getTMSDataFromFile may have moved this stream since the last write. The seek also meets the
    // C rule that an update stream needs a positioning call between a read and a following write.
    if (fseeko(file, curFilePos_, SEEK_SET) != 0 || std::ferror(file)) {
        throw std::runtime_error(fmt::format("Failed to seek to position {} in file {} in Stage3Writer::saveChunkToDisk",
                                             curFilePos_, curFileInd_));
    }
    std::int64_t pos = ftello(file);
    if (pos != curFilePos_) {
        throw std::runtime_error(fmt::format(
            "Failed to tell in Stage3Writer::saveChunkToDisk prior to checking max tms file size! File {} pos {} vs {}",
            curFileInd_, pos, curFilePos_));
    }
    // The limit itself is excluded: at position 2147483000, a tile of 647 bytes ends at 2147483647
    // and stays, while one of 648 bytes reaches 2147483648 and goes to the next file. A tile is
    // therefore not split across files.
    if (pos + len >= kMaxDataFileBytes) {
        logger_->debug("File {} is full ({} vs {})", curFileInd_, pos, kMaxDataFileBytes);
        // The full file keeps its index, so records pointing to it still resolve, but its handle
        // becomes read-only. Earlier tiles were flushed when written, so nothing is left waiting
        // in the old handle.
        auto& slot = fbFile_[static_cast<std::size_t>(curFileInd_)];
        slot = open_regular_file(tmsPath(curFileInd_), "rb");
        if (!slot) {
            throw std::runtime_error(fmt::format(
                "Failed to open tms file {}. It was closed due to excess size, then re-opened for reading", curFileInd_));
        }
        curFileInd_ += 1;
        curFilePos_ = 0;
        const std::string path = tms_path_mkdirs(dir_, basename_, static_cast<std::uint64_t>(curFileInd_), false);
        // The mode "wb+" creates the file or empties an existing one, so writing starts at byte 0,
        // and it still lets the new tiles be read back.
        FilePtr next(std::fopen(path.c_str(), "wb+"));
        if (!next) {
            throw std::runtime_error(fmt::format(
                "Failed to touch tms file {} {}. It was opened because the previous file got too big", curFileInd_, path));
        }
        // Checked after the index was raised and before the push: with files 0 to 2 open the new
        // index is 3 and the size must be 3, or the handle would land in the wrong slot.
        if (static_cast<std::int64_t>(fbFile_.size()) != curFileInd_) {
            throw std::runtime_error(fmt::format(
                "Unexpected condition in Stage3Writer::saveChunkToDisk! fbFile.size() != curFileInd. {} vs {}",
                fbFile_.size(), curFileInd_));
        }
        pos = ftello(next.get());
        if (pos != curFilePos_) {
            throw std::runtime_error(fmt::format(
                "Failed to tell in Stage3Writer::saveChunkToDisk prior to writing to new file! File {} pos {} vs {}",
                curFileInd_, pos, curFilePos_));
        }
        fbFile_.push_back(std::move(next));
        file = fbFile_.back().get();
    }
    if (std::ferror(file)) {
        logger_->error("saveTileToDisk tms file {} not in good state prior to writing tile", curFileInd_);
        std::clearerr(file);
    }
    logger_->trace("saveTileToDisk writing tile {} {} {} {} to file {} at {}", ti, fi, tz, fz, curFileInd_, pos);
    if (std::fwrite(bytes, 1, static_cast<std::size_t>(len), file) != static_cast<std::size_t>(len) ||
        std::ferror(file)) {
        throw std::runtime_error(fmt::format("Stage3Writer::saveChunkToDisk failed to write to tms file {}", curFileInd_));
    }
    curFilePos_ += len;
    // Flushed before the record is made, because other threads read through descriptors of their
    // own and cannot see bytes held in this stream's buffer.
    if (std::fflush(file) != 0) {
        throw std::runtime_error(fmt::format("Stage3Writer::saveChunkToDisk failed to write to tms file {}", curFileInd_));
    }
    const std::int64_t after = ftello(file);
    if (after != curFilePos_) {
        throw std::runtime_error(
            fmt::format("Stage3Writer::saveChunkToDisk failed to ftell after fwrite! {} vs {}", curFilePos_, after));
    }

    // Uses pos, the start of the tile, as curFilePos_ already stands at its end. A tile of 500
    // bytes written at 1000 gets start 1000 and size 500, and the next one starts at 1500.
    auto record = std::make_shared<TelMetadatum>(ti, fi, tz, fz, static_cast<std::uint64_t>(pos),
                                                 static_cast<std::uint64_t>(len),
                                                 static_cast<std::uint64_t>(curFileInd_), encoded.digest);
    MetadatumRecord serialized{};
    record->serialize(serialized);
    // No seek comes first: cutBack left this stream at the end of the kept records and afterwards
    // only these writes move it. Any new code that reads through metaFile_ must restore the
    // position.
    if (std::fwrite(serialized.data(), 1, serialized.size(), metaFile_.get()) != serialized.size() ||
        std::ferror(metaFile_.get()) || std::fflush(metaFile_.get()) != 0) {
        throw std::runtime_error("Stage3Writer::saveChunkToDisk failed to write to meta file");
    }
    // Updated only after the record has been written and flushed, so the hash does not run ahead
    // of the file.
    hasher_.update(serialized.data(), serialized.size());
    return record;
}

// Checks a checkpoint's positions against the files and against the end of level 0, without
// changing anything. A false result costs the pyramid built so far, as loadCheckpoint then
// restarts after level 0.
bool TileNWriter::checkpointUsable(std::int64_t fileIndex, std::uint64_t filePos, std::uint64_t metaPos,
                                   std::uint64_t maxPileSize) const {
    const std::string dataPath = tmsPath(fileIndex);
    if (fileIndex < level0FileInd_) {
        logger_->error("Checkpoint invalid: data file {} comes before the last level-0 data file {}", fileIndex,
                       level0FileInd_);
        return false;
    }
    if (!regular_file(dataPath)) {
        logger_->error("Checkpoint invalid: {} does not exist", dataPath);
        return false;
    }
    // A file longer than the position is fine, since tiles written after the checkpoint are cut
    // off. A shorter one has lost data, and resizing it would pad it with zeros.
    if (fs::file_size(dataPath) < filePos) {
        logger_->error("Checkpoint invalid: {} is too small to have offset {}", dataPath, filePos);
        return false;
    }
    // Positions can be compared with the end of level 0 only in the file where level 0 ends; in
    // later files any offset lies behind it.
    if (fileIndex == level0FileInd_ && filePos < static_cast<std::uint64_t>(level0FilePos_)) {
        logger_->error("Checkpoint invalid: offset {} in {} lies inside level 0", filePos, dataPath);
        return false;
    }
    for (std::int64_t n = level0FileInd_; n < fileIndex; ++n) {
        if (!regular_file(tmsPath(n))) {
            logger_->error("Checkpoint invalid: {} doesn't exist", tmsPath(n));
            return false;
        }
    }
    const std::string metaPath = tmmPath();
    if (!regular_file(metaPath)) {
        logger_->error("Checkpoint invalid: {} does not exist", metaPath);
        return false;
    }
    if (fs::file_size(metaPath) < metaPos) {
        logger_->error("Checkpoint invalid: {} is too small to have offset {}", metaPath, metaPos);
        return false;
    }
    // The position must fall between two records and keep all of level 0; otherwise the cut would
    // leave a partial record or remove level-0 records.
    if (metaPos % kMetadatumRecordBytes != 0 || metaPos < level0MetaBytes_) {
        logger_->error("Checkpoint invalid: metadata position {} is not a record boundary after level 0 ({} bytes)",
                       metaPos, level0MetaBytes_);
        return false;
    }
    // Estimates how many tiles fit in memory at width times height times 9 bytes each. For 256 by
    // 256 tiles that is 589824 bytes, so 8 GB holds about 13563.4 tiles: a pile of 13563 passes
    // and one of 13564 is refused.
    const double tilesInMemory = available_memory_gb() * 1e9 / static_cast<double>(tileWidth_ * tileHeight_ * 9);
    if (tilesInMemory < static_cast<double>(maxPileSize)) {
        logger_->error("Checkpoint insatiable: max pile size {} is too large for available memory {}", maxPileSize,
                       tilesInMemory);
        return false;
    }
    return true;
}

// Brings files, handles and positions to one given point. The running hash is not touched, so
// callers run hash_prefix over the same metaBytes first. No read through reader() may be running,
// because its descriptors are closed and files are removed.
void TileNWriter::cutBack(std::int64_t fileIndex, std::int64_t filePos, std::uint64_t metaBytes) {
    const std::string metaPath = tmmPath();
    std::FILE* meta = metaFile_.get();
    // Flushing before the resize keeps buffered bytes from being written behind the cut later. The
    // seek puts the stream where the next record belongs, as hash_prefix may have left it
    // elsewhere.
    if (std::fflush(meta) != 0 || fseeko(meta, static_cast<off_t>(metaBytes), SEEK_SET) != 0 || std::ferror(meta)) {
        throw std::runtime_error(fmt::format("Failed to seek to position {} in meta file {}", metaBytes, metaPath));
    }
    fs::resize_file(metaPath, metaBytes);
    reader_.closeAll();

    // Data files of the pyramid: keep those before fileIndex, cut fileIndex, drop later ones.
    fbFile_.resize(static_cast<std::size_t>(std::max<std::int64_t>(level0FileInd_, 0)));
    // Goes by consecutive numbers and stops at the first one without a file.
    for (std::int64_t n = fileIndex + 1; regular_file(tmsPath(n)); ++n) {
        logger_->debug("Removing data file {} of an earlier run", tmsPath(n));
        fs::remove(tmsPath(n));
    }
    fs::resize_file(tmsPath(fileIndex), static_cast<std::uintmax_t>(filePos));
    for (std::int64_t n = static_cast<std::int64_t>(fbFile_.size()); n < fileIndex; ++n) {
        FilePtr file = open_regular_file(tmsPath(n), "rb");
        if (!file) {
            throw std::runtime_error(fmt::format(
                "Failed to touch tms file {} {}. It was opened because the previous file got too big", n, tmsPath(n)));
        }
        if (static_cast<std::int64_t>(fbFile_.size()) != n) {
            throw std::runtime_error(fmt::format(
                "Unexpected condition in Stage3Writer::loadCheckpoint! fbFile.size() != n. {} vs {}", fbFile_.size(), n));
        }
        logger_->debug("Opening file {} for reading, index {}", n, fbFile_.size());
        fbFile_.push_back(std::move(file));
    }
    logger_->debug("Opening file {} for read/write, index {}", fileIndex, fbFile_.size());
    FilePtr current = open_regular_file(tmsPath(fileIndex), "rb+");
    if (!current) {
        throw std::runtime_error(fmt::format("Failed to open tms file {} for read/write during loadCheckpoint",
                                             tmsPath(fileIndex)));
    }
    if (fseeko(current.get(), filePos, SEEK_SET) != 0 || std::ferror(current.get())) {
        throw std::runtime_error(
            fmt::format("Failed to seek to position {} in file {} in Stage3Writer::loadCheckpoint", filePos, fileIndex));
    }
    fbFile_.push_back(std::move(current));
    curFileInd_ = fileIndex;
    curFilePos_ = filePos;
    // Set last, so that a throw at any step above does not newly permit writing.
    primed_ = true;
}

namespace {

// BLAKE3 hex of the first `bytes` bytes of an open file, read from its start.
std::string hash_prefix(std::FILE* file, std::uint64_t bytes, Blake3Hasher& hasher, const std::string& path) {
    // Starts afresh and leaves the hasher holding the state of this prefix, so that writeEncoded
    // can continue it record by record instead of hashing the whole file again. The stream is left
    // at the end of the prefix.
    hasher.reset();
    if (fseeko(file, 0, SEEK_SET) != 0) {
        throw std::runtime_error(fmt::format("Failed to seek to position {} in meta file in Stage3Writer::loadCheckpoint", bytes));
    }
    // A prefix of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. For zero bytes the buffer is empty,
    // the loop does not run and the result is the hash of empty input.
    std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(bytes, kHashChunkBytes));
    std::uint64_t left = bytes;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (std::fread(chunk.data(), 1, want, file) != want) {
            throw std::runtime_error(fmt::format("Failed to read {} bytes of meta file {}", bytes, path));
        }
        hasher.update(chunk.data(), want);
        left -= want;
    }
    return hasher.hex();
}

}  // namespace

void TileNWriter::restartAfterLevel0() {
    logger_->debug("Starting the pyramid after level 0: {} metadata bytes, data file {} at {}", level0MetaBytes_,
                   level0FileInd_, level0FilePos_);
    // Called for its effect on hasher_; the returned hex is not needed. It comes before cutBack,
    // which sets the stream position for writing again.
    hash_prefix(metaFile_.get(), level0MetaBytes_, hasher_, tmmPath());
    cutBack(level0FileInd_, level0FilePos_, level0MetaBytes_);
}

// Each way in which a checkpoint is absent or unfit ends in restartAfterLevel0 and null, so the
// writer is ready for tiles afterwards in either case. Failures of the files themselves throw. The
// two sets change only when a checkpoint is accepted.
std::shared_ptr<LevelNCheckpoint> TileNWriter::loadCheckpoint(TelMetadatumSet& remaining, TelMetadatumSet& existing) {
    // FlatBuffers tables are views into their buffer, so this vector is kept until the end of the
    // function, where the top tile and bounds are still read.
    std::vector<std::uint8_t> bytes;
    const fb::Checkpoint* checkpoint = load_checkpoint(dir_, metadata_, bytes, logger_);
    if (checkpoint == nullptr) {
        logger_->debug("No checkpoint found");
        restartAfterLevel0();
        return nullptr;
    }
    const fb::LevelNCheckpoint* table = checkpoint->levelN();
    if (checkpoint->kind() != kLevelNCheckpointKind || table == nullptr) {
        logger_->debug("Checkpoint is not level N");
        restartAfterLevel0();
        return nullptr;
    }
    const auto fileIndex = static_cast<std::int64_t>(table->curFileInd());
    const std::uint64_t filePos = table->curFilePos();
    const std::uint64_t metaPos = table->metaFilePos();
    // The conditions run from left to right: the range tests come before checkpointUsable because
    // a stored value above INT64_MAX would turn negative in the cast.
    if (table->curFileInd() > static_cast<std::uint64_t>(INT64_MAX) || filePos > static_cast<std::uint64_t>(INT64_MAX) ||
        table->topTile() == nullptr || table->bounds() == nullptr ||
        !checkpointUsable(fileIndex, filePos, metaPos, table->maxPileSize())) {
        if (table->topTile() == nullptr || table->bounds() == nullptr) {
            logger_->error("Checkpoint invalid: it lacks its top tile or pile bounds");
        }
        restartAfterLevel0();
        return nullptr;
    }
    logger_->debug("Checkpoint appears valid");

    // Prove the metadata file against the collection record before anything is cut.
    // A save writes the collection details before the checkpoint, so a run killed
    // between the two leaves a record ahead of its checkpoint: the pyramid is then
    // rebuilt from level 0 rather than refusing every later resume.
    const std::string computed = hash_prefix(metaFile_.get(), metaPos, hasher_, tmmPath());
    if (computed != metadata_->tmmHash) {
        logger_->error("Checkpoint invalid: meta hash {} does not match expected {}", computed, metadata_->tmmHash);
        restartAfterLevel0();
        return nullptr;
    }
    // The hasher already covers exactly metaPos bytes from the comparison above, so it matches the
    // file once this cut is made.
    cutBack(fileIndex, static_cast<std::int64_t>(filePos), metaPos);
    if (ftello(metaFile_.get()) != static_cast<std::int64_t>(metaPos)) {
        throw std::runtime_error(
            fmt::format("Failed to seek to position {} in meta file in Stage3Writer::loadCheckpoint", metaPos));
    }

    // Read after the cut, so records written later than the checkpoint are gone and their tiles
    // stay in remaining, to be built again.
    auto done = loadTMM(tmmPath(), false, logger_, static_cast<std::int64_t>(metaPos), "");
    for (const auto& tile : *done) {
        remaining.erase(tile);
        existing.insert(tile);
    }

    auto restored = std::make_shared<LevelNCheckpoint>();
    const fb::TileKey* top = table->topTile();
    // The checkpoint stores only the four keys of the top tile, so this object serves to identify
    // it and has no file position or digest to read it by.
    restored->top = std::make_shared<TelMetadatum>(top->ti(), top->fi(), top->tz(), top->fz());
    const fb::PileBounds* bounds = table->bounds();
    restored->bounds = PileBounds{bounds->tzMin(), bounds->tzMax(), bounds->fzMin(), bounds->fzMax()};
    restored->maxPileSize = table->maxPileSize();
    return restored;
}

// Has to run on the writing thread between two writes, so that hash, data position and metadata
// position belong to the same last tile.
TileNWriter::CheckpointState TileNWriter::checkpointState(const TelMetadatum& top, const PileBounds& bounds,
                                                          std::uint64_t maxPileSize) {
    if (!primed_) throw std::runtime_error("Stage3Writer::saveCheckpoint called before loadCheckpoint");
    const std::int64_t metaPos = ftello(metaFile_.get());
    if (metaPos < 0) throw std::runtime_error(fmt::format("Failed to tell the position of meta file {}", tmmPath()));
    // Set before the record is copied, so the copy carries the hash that loadCheckpoint will
    // compare. Later tiles change the hasher but not the copy.
    metadata_->tmmHash = hasher_.hex();
    return {std::make_shared<TMCMetadata>(*metadata_), top, bounds, maxPileSize, curFileInd_, curFilePos_, metaPos};
}

// Works from the given state alone, so tiles may be appended meanwhile; their bytes lie beyond the
// saved positions and a resume cuts them off.
void TileNWriter::saveCheckpoint(const CheckpointState& state) const {
    logger_->debug("Saving checkpoint");
    flatbuffers::FlatBufferBuilder builder(kCheckpointBuilderInitialBytes);
    const fb::TileKey topKey(state.top.ti, state.top.fi, state.top.tz, state.top.fz);
    const fb::PileBounds pile(state.bounds.tzMin, state.bounds.tzMax, state.bounds.fzMin, state.bounds.fzMax);
    // The inner table is finished before the root is begun, because FlatBuffers does not allow one
    // table to be built inside another.
    const auto levelN = fb::CreateLevelNCheckpoint(builder, static_cast<std::uint64_t>(state.fileIndex),
                                                   static_cast<std::uint64_t>(state.filePos),
                                                   static_cast<std::uint64_t>(state.metaPos), &topKey, &pile,
                                                   state.maxPileSize);
    fb::CheckpointBuilder root(builder);
    root.add_levelN(levelN);
    root.add_kind(kLevelNCheckpointKind);
    builder.Finish(root.Finish());

    // A failure here throws before the checkpoint is written, so no new checkpoint appears whose
    // metadata hash was not recorded.
    if (!write_collection_details(dir_, state.details, logger_, true)) {
        throw std::runtime_error("Failed to save tmc metadata");
    }
    save_checkpoint(dir_, state.details, builder, logger_);
}

// Takes the state and saves it in one step, for callers that can let the writing thread wait for
// the disk.
void TileNWriter::saveCheckpoint(const TelMetadatum& top, const PileBounds& bounds, std::uint64_t maxPileSize) {
    saveCheckpoint(checkpointState(top, bounds, maxPileSize));
}

}  // namespace telmora
