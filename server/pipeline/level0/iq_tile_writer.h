#pragma once
// Writes the IQ tiles of stage 1: each tile's complex samples become an 8-bit
// four-channel image (log magnitude of both polarisations, then their phases), stored
// as an IQ tile buffer in the numbered ".iqs" series and indexed by an 88-byte record
// in the ".iqm" file, both in the "fragmented" folder of the job.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/level0/tile_series_files.h"
#include "server/pipeline/stage_support/worker_pool.h"

namespace telmora {

class IQTile;

class StageClock;

class IQTileWriter {
public:
    // Log-magnitude mapping of the image: pixel = ln(|z| + 1e-10) * scale + offset.
    struct Encoding {
        float scale = 1.0f;
        float offset = 0.0f;
    };

    IQTileWriter(const std::string& directory, std::uint64_t firstFileIndex, const std::string& basename);

    void saveTile(const std::shared_ptr<IQTile>& tile);
    // The same for several tiles, appended in the given order. The tiles are encoded in
    // parallel on the writer's own threads (never OpenCV's, which the spectrum uses) and
    // each is appended as soon as it and the tiles before it are encoded.
    void saveTiles(const std::vector<std::shared_ptr<IQTile>>& tiles);

    // Fills image() from two complex float matrices and the tile's mask. Raises
    // "tile->size() != 2: {}" or "tile->at({}).type() != CV_32FC2: {}" for other input.
    Encoding encodeTile(const std::vector<cv::Mat>& samples, const cv::Mat& mask);
    const cv::Mat& image() const { return scratch_.image; }

    // Resumes at a checkpoint's positions, as Tile0Writer::loadCheckpoint.
    void loadCheckpoint(const std::string& metaPath, const std::string& dataPath, std::uint64_t metaPosition,
                        std::uint64_t dataPosition, std::uint64_t fileIndex, const std::string& expectedHash);

    const std::string& getDirectory() const { return files_.directory(); }
    const std::string& getBasename() const { return files_.basename(); }
    std::uint64_t getFileIndex() const { return files_.fileIndex(); }
    const std::string& getDataPath() const { return files_.dataPath(); }
    std::uint64_t getDataPosition() { return files_.dataPosition(); }
    const std::string& getMetaPath() const { return files_.metaPath(); }
    std::uint64_t getMetaPosition() { return files_.metaPosition(); }
    std::string getMetaHash() { return files_.metaHash(); }

    // Lowers the data-file size limit (for tests of the roll-over).
    void setDataFileLimit(std::uint64_t bytes) { files_.setDataFileLimit(bytes); }
    // Books encoding, hashing and writing to `clock` (owned by the caller; null: none).
    void setClock(StageClock* clock) { clock_ = clock; }

private:
    // What encoding a tile needs besides the tile, kept from tile to tile.
    struct Scratch {
        cv::Mat image;
        std::vector<cv::Mat> parts;
        std::vector<cv::Mat> magnitudes;
        std::vector<cv::Mat> phases;
        std::vector<cv::Mat> planes;
        cv::Mat validMask;
        std::vector<std::uint8_t> imageBytes;
        std::vector<std::uint8_t> maskBytes;
    };
    // Uses only `scratch`, so tiles may be encoded on several threads at once.
    Encoding encodeImage(const std::vector<cv::Mat>& samples, const cv::Mat& mask, Scratch& scratch) const;
    // The tile's finished buffer, in `builder` (cleared first).
    void encodeBuffer(const IQTile& tile, Scratch& scratch, flatbuffers::FlatBufferBuilder& builder) const;
    void writeBuffer(const IQTile& tile, const flatbuffers::FlatBufferBuilder& builder);
    std::unique_ptr<flatbuffers::FlatBufferBuilder> takeBuilder();
    void recycle(std::unique_ptr<flatbuffers::FlatBufferBuilder> builder);

    std::shared_ptr<spdlog::logger> logger_;
    TileSeriesFiles files_;
    StageClock* clock_ = nullptr;
    Scratch scratch_;
    std::unique_ptr<flatbuffers::FlatBufferBuilder> builder_;
    std::unique_ptr<WorkerPool> encoders_;
    std::mutex buildersMutex_;
    std::vector<std::unique_ptr<flatbuffers::FlatBufferBuilder>> spareBuilders_;
};

}  // namespace telmora
