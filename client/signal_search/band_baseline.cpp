/*
 * Turns a block of tile power into one noise level per column plus a fill value for cells without
 * data. Sampled rows are read once into a row-major buffer, and two passes use it: the first takes
 * each column's median and smooths the medians across neighbours, the second averages the clipped
 * ratios of power to level. The second pass needs the finished levels, so the order is fixed.
 * Columns without data stay NaN throughout, and has_data stays false when no cell could be divided
 * by a level.
 */
#include "client/signal_search/band_baseline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace telmora {
namespace {

constexpr std::size_t kMinSamples = 4;
// Cells brighter than this many times their level are signal, not noise, for the fill.
constexpr float kFillClip = 5.0f;

// Needs a non-empty list, which both callers check, and reorders it. An even count gives the upper
// of the two middle values: 1, 2, 3, 4 gives 3.
float median_of(std::vector<float>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

BandBaseline estimate_band_baseline(const BlockTiles& tiles, std::int64_t first_row, std::int64_t rows,
                                    std::int64_t first_column, std::int64_t end_column) {
    BandBaseline baseline;
    baseline.first_column = first_column;
    const auto width = static_cast<std::size_t>(end_column - first_column);
    // The step rounds down, so the sample count can exceed kSampleRows: 300 rows give step 2 and
    // 150 samples, 255 rows give step 1 and 255.
    const std::int64_t step = std::max<std::int64_t>(1, rows / BandBaseline::kSampleRows);
    const std::int64_t samples = (rows + step - 1) / step;

    // Reused by each worker: a block's samples are a few megabytes, written whole before they are read.
    thread_local std::vector<float> cells;
    cells.resize(static_cast<std::size_t>(samples) * width);
    for (std::int64_t i = 0; i < samples; ++i)
        tiles.read_row(first_row + i * step, first_column, end_column, cells.data() + static_cast<std::size_t>(i) * width);

    const float none = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> medians(width, none);
    std::vector<float> column;
    for (std::size_t c = 0; c < width; ++c) {
        column.clear();
        for (std::int64_t i = 0; i < samples; ++i) {
            const float value = cells[static_cast<std::size_t>(i) * width + c];
            if (!std::isnan(value)) column.push_back(value);
        }
        if (column.size() >= kMinSamples) medians[c] = median_of(column);
    }

    baseline.level.assign(width, none);
    std::vector<float> near;
    for (std::size_t c = 0; c < width; ++c) {
        near.clear();
        // Cut at the block's edges: column 0 takes medians 0 to 16, an inner column takes 33.
        const std::size_t from = c >= BandBaseline::kHalfWidth ? c - BandBaseline::kHalfWidth : 0;
        const std::size_t to = std::min(width, c + BandBaseline::kHalfWidth + 1);
        for (std::size_t n = from; n < to; ++n) {
            if (!std::isnan(medians[n])) near.push_back(medians[n]);
        }
        if (!near.empty()) baseline.level[c] = median_of(near);
    }

    double sum = 0.0;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < samples; ++i) {
        for (std::size_t c = 0; c < width; ++c) {
            const float value = cells[static_cast<std::size_t>(i) * width + c];
            const float level = baseline.level[c];
            // The negated test also rejects a NaN level, which `level <= 0` would let through.
            if (std::isnan(value) || !(level > 0.0f)) continue;
            sum += std::min(value / level, kFillClip);
            ++count;
        }
    }
    if (count > 0) {
        baseline.fill = static_cast<float>(sum / static_cast<double>(count));
        baseline.has_data = true;
    }
    return baseline;
}

}  // namespace telmora
