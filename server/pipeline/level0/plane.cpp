#include "server/pipeline/level0/plane.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "common/logging.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"
#include "server/pipeline/level0/tile0_writer.h"
#include "server/pipeline/level0/tile_placement.h"
#include "server/pipeline/level0/tile_placer.h"

namespace telmora {

Plane::Plane(std::shared_ptr<Tile0Writer> writer, PrecTime gridT, double gridF, std::uint64_t rows,
             std::uint64_t cols)
    : writer_(std::move(writer)),
      gridT_(gridT),
      gridF_(gridF),
      rows_(rows),
      cols_(cols),
      minPower_(std::numeric_limits<double>::max()),
      maxPower_(std::numeric_limits<double>::lowest()),
      logger_(fetch_named_logger("Stage1Plane")),
      tileMemory_(Tile0::pixelBytes(rows, cols)),
      placer_(std::make_unique<TilePlacer>(static_cast<std::size_t>(std::max(1, cv::getNumThreads())), 3)) {
    if (gridT <= 0.0) throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT.to_string()));
    if (gridF <= 0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
}

Plane::~Plane() {
    // The placer finishes what it holds before the tiles go.
    placer_.reset();
    logger_->debug("Plane destructor");
}

int Plane::addSpectrum(const SpectrumBatchView& batch, std::uint64_t n, double span) {
    const double duration = static_cast<double>(n) * batch.rowPeriod;
    const PrecTime start = batch.startTime;
    const PrecTime rowStart = grid_time(gridT_, timeIndex_);
    const PrecTime rowEnd = grid_time(gridT_, timeIndex_ + 1);
    if (start > rowEnd) {
        // A batch a rounding past the row's edge starts the next row: the caller saves this
        // row and adds the batch again, no tile of this row touched.
        if (within_edge_rounding(start, rowEnd)) return add_result::kRowComplete;
        logger_->error("Spectrum too late");
        return add_result::kTooLate;
    }
    if (start + duration < rowStart) {
        // A batch ending a rounding before the row's edge was all placed in the row before,
        // which judged it to reach past its end: nothing of it falls in this row.
        if (within_edge_rounding(start + duration, rowStart)) return add_result::kAdded;
        logger_->error("Spectrum too early");
        return add_result::kTooEarly;
    }

    if (n == 0 || batch.power.cols == 0) return add_result::kAdded;  // nothing to place

    const double f0 = batch.lowestFreqHz;
    const auto firstIndex = static_cast<std::int64_t>(f0 / gridF_);
    logger_->trace("Lowest frequency = {} Hz", f0);
    if (span == 0) span = batch.bandwidthHz;

    if (n > static_cast<std::uint64_t>(batch.power.rows) || batch.mask.rows != batch.power.rows ||
        batch.mask.cols != batch.power.cols) {
        throw std::runtime_error(fmt::format("Batch with {} x {} power and {} x {} mask cannot give {} rows",
                                             batch.power.rows, batch.power.cols, batch.mask.rows, batch.mask.cols, n));
    }
    const int rowCount = static_cast<int>(n);
    const cv::Mat power = batch.power.rowRange(0, rowCount);
    const cv::Mat mask = batch.mask.rowRange(0, rowCount);

    // Tiles new to the row are cleared by the placer, with the placing: clearing (the first
    // touch of fresh memory) costs more than placing a batch. Only the flags and checks are
    // worked out here; the pixels follow on the placer's threads while the caller goes on.
    std::vector<TilePlacer::Task> tasks;
    std::exception_ptr failure;
    int result = add_result::kAdded;
    for (std::int64_t index = firstIndex; span + f0 > static_cast<double>(index) * gridF_; ++index) {
        if (freqCount_ != 0 && (index < firstFreqInd_ || index > lastFreqInd_)) continue;

        auto found = tiles_.find(index);
        bool fresh = false;
        if (found == tiles_.end()) {
            std::shared_ptr<Tile0> tile;
            if (!pool_.empty()) {
                tile = pool_.front();
                pool_.pop_front();
            } else {
                tile = std::make_shared<Tile0>(logger_, 0, 0, gridT_, gridF_, rows_, cols_, tileMemory_.take());
            }
            found = tiles_.emplace(index, std::move(tile)).first;
            fresh = true;
        }
        const std::shared_ptr<Tile0>& tile = found->second;
        if (!fresh && tile->fi() != index) {
            throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile->fi(), index));
        }
        unsaved_ = true;
        TilePlacer::Task task{tile, fresh, {}};
        if (fresh) tile->assign(timeIndex_, index);
        try {
            // The tile always gets the batch's whole band: the span only limits which tiles are visited.
            task.placement = tile->plan(rowCount, power.cols, start, f0, duration, batch.bandwidthHz);
            result |= task.placement.result;
        } catch (...) {
            // The other tiles still take the batch; the first failure is raised after them.
            if (!failure) failure = std::current_exception();
        }
        if (task.clear || task.placement.adds) tasks.push_back(std::move(task));
    }
    if (!tasks.empty()) placer_->submit(power, mask, std::move(tasks));
    if (failure) std::rethrow_exception(failure);
    return result;
}

void Plane::readBatchesInPlace(std::size_t kept) {
    if (kept == 0) throw std::runtime_error("Batches read in place must be kept for at least one more batch");
    placer_.reset();
    placer_ = std::make_unique<TilePlacer>(static_cast<std::size_t>(std::max(1, cv::getNumThreads())), kept, false);
}

const std::map<std::int64_t, std::shared_ptr<Tile0>>& Plane::tiles() const {
    placer_->drain();
    return tiles_;
}

void Plane::saveTiles() {
    if (tiles_.empty()) {
        unsaved_ = false;
        return;
    }
    placer_->drain();
    logger_->debug("Saving tiles {} to {}", tiles_.begin()->first, tiles_.rbegin()->first);
    std::vector<std::shared_ptr<Tile0>> row;
    row.reserve(tiles_.size());
    for (const auto& [index, tile] : tiles_) row.push_back(tile);
    for (const auto& range : writer_->saveTiles(row)) {
        if (range) {
            minPower_ = std::min(minPower_, range->first);
            maxPower_ = std::max(maxPower_, range->second);
        }
    }
    unsaved_ = false;
}

std::vector<std::shared_ptr<Tile0>> Plane::takeRow() {
    placer_->drain();
    std::vector<std::shared_ptr<Tile0>> row;
    row.reserve(tiles_.size());
    for (auto& [index, tile] : tiles_) row.push_back(std::move(tile));
    tiles_.clear();
    unsaved_ = false;
    return row;
}

void Plane::poolTiles(std::vector<std::shared_ptr<Tile0>> row) {
    for (auto& tile : row) pool_.push_back(std::move(tile));
}

void Plane::addSavedRanges(const std::vector<std::optional<Tile0Writer::PowerRange>>& ranges) {
    for (const auto& range : ranges) {
        if (range) {
            minPower_ = std::min(minPower_, range->first);
            maxPower_ = std::max(maxPower_, range->second);
        }
    }
}

void Plane::recycleTiles() {
    for (auto& [index, tile] : tiles_) pool_.push_back(std::move(tile));
    tiles_.clear();
    unsaved_ = false;
}

void Plane::setFrequencyRange(std::int64_t first, std::uint64_t count) {
    firstFreqInd_ = first;
    lastFreqInd_ = first + static_cast<std::int64_t>(count) - 1;
    freqCount_ = count;
}

}  // namespace telmora
