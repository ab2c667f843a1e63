/*
 * A batch start is first snapped to the row grid, then used to decide whether the current tile row
 * must be closed, and only then is the batch added to the plane. The plane holds the origin and
 * time index these steps read, so startPass has to lay the grid before batches arrive. A save runs
 * the hook first, then writes the tiles, then recycles them.
 */
#include "server/pipeline/level0/iq_rows.h"

#include <cmath>

#include "server/pipeline/level0/iq_tile_writer.h"
#include "server/pipeline/level0/tile_placement.h"

namespace telmora {

IQRows::IQRows(std::shared_ptr<IQTileWriter> writer, PrecTime gridSec, double gridHz, std::uint64_t tileHeight,
               std::uint64_t tileWidth, std::uint64_t nfft, bool ascending, double rowPeriod, double batchPeriod,
               std::shared_ptr<spdlog::logger> logger)
    : plane_(std::move(writer), gridSec, gridHz, tileHeight, tileWidth, nfft, ascending),
      gridSec_(gridSec),
      rowPeriod_(rowPeriod),
      batchPeriod_(batchPeriod),
      logger_(std::move(logger)) {}

void IQRows::startPass(PrecTime origin, std::int64_t firstChannel, std::uint64_t channels, double sampleRate,
                       double lowestEdgeHz, std::pair<double, double> activeRangeHz) {
    plane_.setActiveChannels(origin, firstChannel, channels, sampleRate, lowestEdgeHz, activeRangeHz);
}

PrecTime IQRows::onGrid(PrecTime batchStart) const {
    const double rowsSinceOrigin = (batchStart - plane_.origin()).to_double() / rowPeriod_;
    const double nearest = std::round(rowsSinceOrigin);
    // A start within 0.01 row of the grid keeps its exact value; any other is rebuilt from the
    // origin. With rows of 0.5 s, a start 10.2 s after the origin is 20.4 rows and becomes 10.0 s.
    if (std::abs(rowsSinceOrigin - nearest) <= 0.01) {
        return batchStart;
    }
    return plane_.origin() + nearest * rowPeriod_;
}

void IQRows::openRowOf(PrecTime batchStart) {
    // Without a gap a batch never begins beyond the row after the current one.
    if (!(batchStart - plane_.origin() > grid_time(gridSec_, plane_.timeIndex() + 1))) {
        return;
    }
    if (plane_.hasUnsavedTiles()) {
        if (beforeSave_) beforeSave_();
        plane_.saveTiles();
    }
    plane_.recycleTiles();
    plane_.setTime(batchStart);
}

int IQRows::add(const SpectrumBatchView& batch, std::uint64_t rows) {
    SpectrumBatchView placed = batch;
    placed.startTime = onGrid(batch.startTime);
    openRowOf(placed.startTime);
    int rc = plane_.addSpectrum(placed, rows, 0.0);
    // The batch may reach into the next row of tiles, so the row at one batch period past its
    // start is made current and the whole batch is added again. What the old row took is already
    // saved.
    if (rc == 1) {
        logger_->debug("iq: row of tiles complete, saving");
        if (beforeSave_) beforeSave_();
        plane_.saveTiles();
        plane_.recycleTiles();
        plane_.setTime(placed.startTime + batchPeriod_);
        rc = plane_.addSpectrum(placed, rows, 0.0);
    }
    return rc;
}

void IQRows::moveTo(PrecTime batchStart) {
    openRowOf(onGrid(batchStart));
}

void IQRows::restartAt(PrecTime batchStart) {
    plane_.recycleTiles();
    plane_.setTime(onGrid(batchStart));
}

void IQRows::saveRow() {
    if (beforeSave_) beforeSave_();
    plane_.saveTiles();
    plane_.recycleTiles();
}

}  // namespace telmora
