#pragma once
// The level-0 spectrogram tiles of one time row of the tile grid, one tile per
// frequency index. Batches of spectrum rows are resampled onto every tile they
// overlap; a finished row is written through the level-0 tile writer.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/stage_support/pixel_buffer_parts.h"
#include "server/pipeline/raw/prec_time.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"
#include "server/pipeline/level0/tile0.h"
#include "server/pipeline/level0/tile0_writer.h"

namespace telmora {

class TilePlacer;

class Plane {
public:
    // Raises "gridT <= 0! {}" / "gridF <= 0! {}" for a grid that is not positive.
    Plane(std::shared_ptr<Tile0Writer> writer, PrecTime gridT, double gridF, std::uint64_t rows, std::uint64_t cols);
    ~Plane();
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;

    // Adds the first `n` rows of the batch to every tile of the current row that it
    // overlaps. `span` limits the frequency indices visited (0 = the batch's bandwidth).
    // Returns the OR of the tiles' add_result flags, or kTooLate/kTooEarly when the
    // batch misses the row in time.
    int addSpectrum(const SpectrumBatchView& batch, std::uint64_t n, double span);

    // Writes every tile of the row in ascending frequency index and widens the power range.
    void saveTiles();
    // Moves every tile of the row to the pool for reuse.
    void recycleTiles();
    // Hands the tiles of the row, in ascending frequency index, to a caller that encodes
    // them elsewhere; the row starts empty and new tiles come from the pool or memory.
    std::vector<std::shared_ptr<Tile0>> takeRow();
    // Takes back the tiles of a taken row for reuse, once nothing reads them any more.
    void poolTiles(std::vector<std::shared_ptr<Tile0>> row);
    // Widens the power range by the ranges of a taken row's tiles, as the writer returned them.
    void addSavedRanges(const std::vector<std::optional<Tile0Writer::PowerRange>>& ranges);

    // The caller leaves each batch it hands over unchanged until `kept` batches more have been
    // handed over: the tiles then read the batches in place rather than from copies, at most
    // `kept` of them at a time. Before the first batch.
    void readBatchesInPlace(std::size_t kept);

    void setTimeIndex(std::int64_t ti) { timeIndex_ = ti; }
    // Restricts the frequency indices filled to [first, first + count); count 0 lifts it.
    void setFrequencyRange(std::int64_t first, std::uint64_t count);
    bool hasUnsavedTiles() const { return unsaved_; }
    // (minimum, maximum) dB over every tile saved so far; (max double, lowest double) before any.
    std::pair<double, double> powerRange() const { return {minPower_, maxPower_}; }

    std::int64_t timeIndex() const { return timeIndex_; }
    // The tiles of the current row by frequency index, once every batch handed over is placed.
    const std::map<std::int64_t, std::shared_ptr<Tile0>>& tiles() const;

private:
    std::shared_ptr<Tile0Writer> writer_;
    PrecTime gridT_;
    double gridF_;
    std::uint64_t rows_;
    std::uint64_t cols_;
    double minPower_;
    double maxPower_;
    std::shared_ptr<spdlog::logger> logger_;
    std::map<std::int64_t, std::shared_ptr<Tile0>> tiles_;
    std::deque<std::shared_ptr<Tile0>> pool_;
    PixelBufferParts tileMemory_;  // for tiles beyond the pool
    // Places the batches' pixels on helper threads; the row is read only after a drain.
    std::unique_ptr<TilePlacer> placer_;
    std::uint64_t freqCount_ = 0;
    std::int64_t firstFreqInd_ = 0;
    std::int64_t lastFreqInd_ = 0;
    std::int64_t timeIndex_ = 0;
    bool unsaved_ = false;
};

}  // namespace telmora
