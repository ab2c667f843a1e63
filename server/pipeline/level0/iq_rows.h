#pragma once
// The IQ rows of one stage-1 frequency pass: hands each spectrum batch to the IQ
// plane on the pass's single time grid, whose origin is the start of the pass, and
// saves a row of IQ tiles when it is complete. Batches off the grid (after a gap that
// is not a whole number of rows) go to the nearest row, and a batch that lies beyond
// the row after the current one (after a gap) first saves the row in progress, so
// every IQ row is stored once under its own keys.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <spdlog/logger.h>

#include "server/pipeline/level0/iq_plane.h"
#include "server/pipeline/raw/prec_time.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"

namespace telmora {

class IQTileWriter;

class IQRows {
public:
    IQRows(std::shared_ptr<IQTileWriter> writer, PrecTime gridSec, double gridHz, std::uint64_t tileHeight,
           std::uint64_t tileWidth, std::uint64_t nfft, bool ascending, double rowPeriod, double batchPeriod,
           std::shared_ptr<spdlog::logger> logger);

    // Lays the pass's grid from `origin` for `channels` raw channels from `firstChannel`.
    void startPass(PrecTime origin, std::int64_t firstChannel, std::uint64_t channels, double sampleRate,
                   double lowestEdgeHz, std::pair<double, double> activeRangeHz);
    void setFrontEndSetting(std::int64_t fes) { plane_.setFrontEndSetting(fes); }
    // Makes the row holding `time` the current one.
    void setTime(PrecTime time) { plane_.setTime(time); }

    // Adds the first `rows` rows of the batch; returns the plane's add result.
    int add(const SpectrumBatchView& batch, std::uint64_t rows);
    // Opens the row of a batch that starts at `batchStart` after a gap, saving the row
    // in progress when the batch lies beyond it.
    void moveTo(PrecTime batchStart);
    // Drops the row in progress (never saved) and makes the row of `batchStart` current.
    void restartAt(PrecTime batchStart);

    bool hasUnsavedTiles() const { return plane_.hasUnsavedTiles(); }
    // Runs before any IQ tile is written.
    void setBeforeSave(std::function<void()> hook) { beforeSave_ = std::move(hook); }
    // Saves the tiles in progress and empties the row.
    void saveRow();

private:
    PrecTime onGrid(PrecTime batchStart) const;
    void openRowOf(PrecTime batchStart);

    IQPlane plane_;
    PrecTime gridSec_;
    double rowPeriod_;
    double batchPeriod_;
    std::shared_ptr<spdlog::logger> logger_;
    std::function<void()> beforeSave_;
};

}  // namespace telmora
