#pragma once
// File side of the pyramid stage: reads level-0 tiles back with their digest checked,
// appends every pyramid tile to the collection's spectrogram data-file series and its
// record to the metadata file (keeping a running BLAKE3 of that file), and saves and
// restores the stage's checkpoint together with the collection details file.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "common/regular_file.h"
#include "common/storage/hashing.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/pyramid/pyramid_plan.h"
#include "server/pipeline/pyramid/stored_tile_reader.h"

namespace telmora {

namespace fb {
struct SpectrogramTile;
}

// One tile ready to be written: its keys, its finished FlatBuffers bytes and their
// BLAKE3 digest (worked out where the tile is encoded, off the writing thread). The bytes
// are written from the builder that made them, whose memory serves the next tile.
struct EncodedTile {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t tz = 0;
    std::int64_t fz = 0;
    flatbuffers::FlatBufferBuilder builder{kTileBuilderInitialBytes};
    Bytes32 digest{};

    const std::uint8_t* data() const { return builder.GetBufferPointer(); }
    std::size_t size() const { return builder.GetSize(); }
};

// Stage-3 checkpoint as restored: the top tile of the last completed pile, the zoom
// rectangle of the piles in progress and their size.
struct LevelNCheckpoint {
    TelMetadatumPtr top;
    PileBounds bounds;
    std::uint64_t maxPileSize = 0;
};

class TileNWriter {
public:
    // A tile whose end would reach this size starts the next data file.
    static constexpr std::int64_t kMaxDataFileBytes = std::int64_t{1} << 31;

    TileNWriter(std::string dir, std::shared_ptr<TMCMetadata> metadata);
    ~TileNWriter();
    TileNWriter(const TileNWriter&) = delete;
    TileNWriter& operator=(const TileNWriter&) = delete;

    // Opens every file and returns the level-0 records. The metadata file must hold the
    // level-0 records first; whatever follows them is an earlier run's pyramid.
    std::shared_ptr<TelMetadatumSet> prepare();

    // The stored tile a record points to, digest checked; valid until the next read.
    const fb::SpectrogramTile* getTMSDataFromFile(const TelMetadatum& record);

    // Reads stored tiles from any thread while this writer appends (see StoredTileReader).
    const StoredTileReader& reader() const { return reader_; }

    // Appends one tile and its record; returns the record. Only after loadCheckpoint.
    TelMetadatumPtr saveChunkToDisk(const cv::Mat& meanImage, const cv::Mat& peakImage, const cv::Mat& maskImage,
                                    std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, float scale,
                                    float offset);

    // The pieces of encodeTile, for planes encoded on different threads: each touches no
    // state of the writer. A uniform mask's bytes are reused per thread.
    static void encodePlane(const cv::Mat& plane, std::vector<std::uint8_t>& png);
    static void encodeMask(const cv::Mat& mask, std::vector<std::uint8_t>& png);
    static void assembleTile(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, float scale,
                             float offset, const std::vector<std::uint8_t>& meanPng,
                             const std::vector<std::uint8_t>& peakPng, const std::vector<std::uint8_t>& maskPng,
                             EncodedTile& encoded);

    // The two halves of saveChunkToDisk: encoding touches no state of the writer (any
    // thread may run it, into its own EncodedTile); writing appends in call order.
    static void encodeTile(const cv::Mat& meanImage, const cv::Mat& peakImage, const cv::Mat& maskImage,
                           std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, float scale,
                           float offset, EncodedTile& encoded);
    // `encoded` as encodeTile made it (the record takes its digest).
    TelMetadatumPtr writeEncoded(const EncodedTile& encoded);

    // Restores the stage-3 checkpoint: the files are cut back to its positions and the
    // tiles it covers move from remaining to existing. Without a usable checkpoint the
    // files are cut back to the end of level 0 and null is returned. Either way the
    // running hash then covers exactly the metadata bytes kept.
    std::shared_ptr<LevelNCheckpoint> loadCheckpoint(TelMetadatumSet& remaining, TelMetadatumSet& existing);

    // A checkpoint as of now: the write positions, the pile and a copy of the collection
    // record carrying the metadata hash so far (which the record also takes). Taken in order
    // with the writes; saving it touches no state of the writer, so another thread may.
    struct CheckpointState {
        std::shared_ptr<TMCMetadata> details;
        TelMetadatum top;
        PileBounds bounds;
        std::uint64_t maxPileSize = 0;
        std::int64_t fileIndex = 0;
        std::int64_t filePos = 0;
        std::int64_t metaPos = 0;
    };
    CheckpointState checkpointState(const TelMetadatum& top, const PileBounds& bounds, std::uint64_t maxPileSize);
    // Rewrites the collection details and then the checkpoint.
    void saveCheckpoint(const CheckpointState& state) const;
    void saveCheckpoint(const TelMetadatum& top, const PileBounds& bounds, std::uint64_t maxPileSize);

    // Hex BLAKE3 of the metadata file up to the write position.
    std::string metaHash() const { return hasher_.hex(); }
    std::int64_t curFileInd() const { return curFileInd_; }
    std::int64_t curFilePos() const { return curFilePos_; }

private:
    using FilePtr = UniqueFile;

    std::string tmsPath(std::int64_t index) const;
    std::string tmmPath() const;
    // Cuts the data series back to (fileIndex, filePos) and the metadata file back to
    // metaBytes, reopens the write handles there and hashes exactly the bytes kept.
    void cutBack(std::int64_t fileIndex, std::int64_t filePos, std::uint64_t metaBytes);
    void restartAfterLevel0();
    bool checkpointUsable(std::int64_t fileIndex, std::uint64_t filePos, std::uint64_t metaPos,
                          std::uint64_t maxPileSize) const;

    std::shared_ptr<spdlog::logger> logger_;
    std::string dir_;
    std::shared_ptr<TMCMetadata> metadata_;
    std::string basename_;
    std::int64_t tileHeight_ = 0;
    std::int64_t tileWidth_ = 0;
    std::int64_t curFileInd_ = -1;
    std::int64_t curFilePos_ = -1;
    std::vector<FilePtr> fbFile_;
    FilePtr metaFile_;
    // Where level 0 ends: its last data file and position, and its metadata bytes.
    std::int64_t level0FileInd_ = -1;
    std::int64_t level0FilePos_ = -1;
    std::uint64_t level0MetaBytes_ = 0;
    EncodedTile encoded_;
    std::vector<std::uint8_t> readBuffer_;
    Blake3Hasher hasher_;
    StoredTileReader reader_;
    // The running hash and write positions are only right once loadCheckpoint has run.
    bool primed_ = false;
};

}  // namespace telmora
