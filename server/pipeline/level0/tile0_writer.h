#pragma once
// Writes the level-0 spectrogram tiles of stage 1: each tile is quantised to 8 bits,
// stored as a spectrogram tile buffer in the numbered ".tms" series, and indexed by an
// 88-byte record in the ".tmm" file, both in the "fragmented" folder of the job.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/level0/tile_series_files.h"
#include "server/pipeline/stage_support/worker_pool.h"

namespace telmora {

class Tile0;

class StageClock;

class Tile0Writer {
public:
    using PowerRange = std::pair<double, double>;

    // Decibel mapping of a tile's 8-bit power planes: pixel = dB * scale + offset.
    struct Quantisation {
        float scale = 1.0f;
        float offset = 0.0f;
        std::optional<PowerRange> range;  // none when the tile has no fully covered pixel
    };

    // `lowerFraction` <= 0 and `upperFraction` >= 1 map the whole range of valid pixels;
    // other values clip the range at those fractions of the valid pixels' histogram.
    Tile0Writer(const std::string& directory, std::uint64_t firstFileIndex, const std::string& basename,
                double lowerFraction, double upperFraction);

    // Writes the tile and its record; returns the tile's power range in dB, or none when
    // no pixel is fully covered.
    std::optional<PowerRange> saveTile(const std::shared_ptr<Tile0>& tile);
    // The same for several tiles, written in the given order. The tiles are encoded in
    // parallel and each is appended as soon as it and the tiles before it are encoded, so
    // that writing overlaps encoding. Encoding runs on the writer's own threads, never on
    // OpenCV's: OpenCV runs a parallel call that starts while another is running serially,
    // so an encoding row would stall the spectrum and tile placement of the stage's own thread.
    std::vector<std::optional<PowerRange>> saveTiles(const std::vector<std::shared_ptr<Tile0>>& tiles);
    // The same, booking the time to `clock` instead of the writer's (waiting for encodings
    // as encoding): a thread other than the clock's owner writes with a clock of its own.
    std::vector<std::optional<PowerRange>> saveTiles(const std::vector<std::shared_ptr<Tile0>>& tiles,
                                                     StageClock* clock);

    // A tile's finished buffer and its power range.
    struct EncodedTile {
        std::unique_ptr<flatbuffers::FlatBufferBuilder> builder;
        std::optional<PowerRange> range;
    };

    // Frees the buffers kept for the next rows' encodings (at the end of a pass: what
    // follows may need the memory more).
    void releaseSpareBuffers();

    // Fills quantisedImage() from `power` (float dB) over the pixels whose `mask` is 255.
    Quantisation scaleToBytes(const cv::Mat& power, const cv::Mat& mask);
    const cv::Mat& quantisedImage() const { return quantised_; }

    // Resumes at a checkpoint's positions: checks the file names and the digest of the
    // metadata file up to `metaPosition`, then cuts both files back to the positions.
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

    Quantisation quantise(const cv::Mat& power, const cv::Mat& mask, cv::Mat& quantised, cv::Mat& validMask) const;
    std::optional<PowerRange> clippedRange(const cv::Mat& power, const cv::Mat& validMask, double minDb,
                                           double maxDb) const;
    struct TileKey {
        std::int64_t ti;
        std::int64_t fi;
        std::int64_t tz;
        std::int64_t fz;
    };
    // Uses only the given scratch, so tiles may be encoded on several threads at once.
    EncodedTile encodeTile(const Tile0& tile, cv::Mat& quantised, cv::Mat& validMask,
                           std::vector<std::uint8_t>& powerImage, std::vector<std::uint8_t>& maskImage) const;
    EncodedTile encodeImages(const TileKey& key, const cv::Mat& power, const cv::Mat& mask,
                             const Quantisation& quantisation, std::vector<std::uint8_t>& powerImage,
                             std::vector<std::uint8_t>& maskImage) const;
    // Runs encode(i) for every tile on the writer's threads and appends each encoded tile,
    // in order, as soon as it and those before it are done.
    std::vector<std::optional<PowerRange>> encodeAndWrite(std::size_t count,
                                                          const std::function<EncodedTile(std::size_t)>& encode,
                                                          const std::function<TileKey(std::size_t)>& key,
                                                          StageClock* clock);
    void writeEncoded(const TileKey& key, const EncodedTile& encoded, StageClock* clock);
    // Keeps the buffer of a written tile for the next encodings: a fresh buffer per tile
    // would fault in its megabytes of memory page by page each time.
    void recycle(EncodedTile& encoded) const;
    // A recycled builder, cleared, or a new one of `room` bytes.
    std::unique_ptr<flatbuffers::FlatBufferBuilder> takeBuilder(std::size_t room) const;

    std::shared_ptr<spdlog::logger> logger_;
    double lowerFraction_;
    double upperFraction_;
    TileSeriesFiles files_;
    StageClock* clock_ = nullptr;
    std::unique_ptr<WorkerPool> encoders_;
    mutable std::mutex buildersMutex_;  // guards the spare builders
    mutable std::vector<std::unique_ptr<flatbuffers::FlatBufferBuilder>> spareBuilders_;
    cv::Mat quantised_;
    cv::Mat validMask_;
    std::vector<std::uint8_t> powerImage_;
    std::vector<std::uint8_t> maskImage_;
};

}  // namespace telmora
