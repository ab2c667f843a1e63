#pragma once
// The noise level of each column of a block, so that a receiver's band shape (channel
// edges, a sloping band) does not pass for signal: the median power of the column over
// the block's rows, smoothed by a running median across neighbouring columns, which a
// steady narrowband carrier a few columns wide does not move. Power divided by it has a
// noise median of 1 everywhere.

#include <cstdint>
#include <vector>

#include "client/signal_search/block_tiles.h"

namespace telmora {

struct BandBaseline {
    std::int64_t first_column = 0;
    // Noise level per column from first_column on; NaN where no data lies near.
    std::vector<float> level;
    // Mean of noise divided by its level: what a masked cell is given, so that it adds to
    // a path what noise would on average.
    float fill = 1.0f;
    bool has_data = false;

    // Columns on each side that the running median takes in.
    static constexpr int kHalfWidth = 16;
    // Rows of the block sampled for the column medians.
    static constexpr std::int64_t kSampleRows = 128;
};

BandBaseline estimate_band_baseline(const BlockTiles& tiles, std::int64_t first_row, std::int64_t rows,
                                    std::int64_t first_column, std::int64_t end_column);

}  // namespace telmora
