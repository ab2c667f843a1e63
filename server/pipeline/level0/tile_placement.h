#pragma once
// Pieces shared by the spectrogram and IQ tiles when a batch of spectrum rows is
// placed onto a tile's pixel grid: the result flags of an add, the choice of the
// spectrum columns that overlap a tile, and the warp-and-accumulate step.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/raw/prec_time.h"

namespace telmora {

// Result flags of addSpectrum; a plane ORs the results of its tiles.
namespace add_result {
inline constexpr int kAdded = 0;        // placed, the tile's time span is not yet passed
inline constexpr int kRowComplete = 1;  // the batch reaches beyond the tile's end
inline constexpr int kTooLate = 2;      // the batch starts after the tile ends
inline constexpr int kTooFarLeft = 4;   // the tile lies entirely above the batch's band
inline constexpr int kTooFarRight = 8;  // the tile lies entirely below the batch's band
inline constexpr int kTooEarly = 16;    // the batch ends before the tile begins
}  // namespace add_result

// The extent of a tile in time and frequency.
struct TileExtent {
    PrecTime startTime;
    PrecTime endTime;
    double startFreq = 0.0;
    double endFreq = 0.0;
};

// Whether a batch covering [t0, t0 + duration] and [f0, f0 + bandwidth] can be placed
// on a tile: kAdded when it overlaps, else the flag that refuses it (logged).
int batch_reaches_tile(const TileExtent& tile, PrecTime t0, double f0, double duration, double bandwidth,
                       spdlog::logger& logger);

// Start of grid cell `index` of a grid of `gridT` seconds, for either sign of the index.
PrecTime grid_time(PrecTime gridT, std::int64_t index);

// Index of the grid cell that a batch starting at `t` belongs to, as the planes judge
// it with grid_time: never a cell that ends at or before `t`. The plain quotient can
// land a hair below a cell boundary, naming the cell before: a batch would then be
// refused as too late, or start an empty row of tiles.
std::int64_t grid_index(PrecTime gridT, PrecTime t);

// Whether `t` lies off the cell edge `edge` by no more than the rounding of grid_time at
// that magnitude. An edge (the grid times a large index) and a batch's times (block times
// plus samples) are computed apart, and a tile's end (its start plus the grid) apart from
// the next edge; at recording times near 1.7e9 s they disagree by up to about 1e-7 s where
// a batch begins or ends on a row's edge, as it does whenever a tile row holds a whole
// number of batches.
bool within_edge_rounding(PrecTime t, PrecTime edge);

// Spectrum columns [left, right) that reach into a tile.
struct ColumnSpan {
    int left = 0;
    int right = 0;
};

// `c0` and `cW` are the tile's left and right edges in fractional spectrum columns,
// `m` the number of columns. The right edge is exclusive, so a tile that reaches
// past the band keeps the band's last column. A tile whose left edge lies inside the
// last column keeps that column too; only an edge at or past the band's end is refused.
ColumnSpan overlap_columns(double c0, double cW, int m, spdlog::logger& logger);

// Warps `source` (a view of the overlapping columns) with the affine `transform` onto
// a target of `size` (bilinear, constant border 0) and adds the result into
// `accumulator`. 8-bit accumulators saturate at 255.
void warp_accumulate(const cv::Mat& source, const cv::Mat& transform, cv::Size size, cv::Mat& scratch,
                     cv::Mat& accumulator);

}  // namespace telmora
