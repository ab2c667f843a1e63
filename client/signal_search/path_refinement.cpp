/*
 * Fits a straight line to a candidate's path and measures the power along it. It reads the block
 * around the path, estimates noise levels there, and copies a strip of nine normalised cells per
 * row that follows the candidate. A two-pass grid search then shifts the line's start and drift
 * over that strip, so trying a line needs no further tile reads. The best line's normalised mean
 * is finally scaled back by the noise level along it.
 */
#include "client/signal_search/path_refinement.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "client/signal_search/band_baseline.h"
#include "client/signal_search/block_tiles.h"

namespace telmora {
namespace {

// Cells read on each side of the tree's path in every row.
constexpr std::int64_t kReach = 4;
constexpr std::int64_t kCells = 2 * kReach + 1;

// Row t's cells begin at t * kCells, and cell i of that row is global column first[t] + i.
struct Track {
    std::vector<std::int64_t> first;  // column of each row's first cell
    std::vector<float> cells;         // kCells per row, divided by the noise level
};

}  // namespace

RefinedPath refine_path(TileCache& cache, const SearchPlan& plan, const SearchWindow& window,
                        const PathCandidate& candidate) {
    const std::int64_t rows = window.rows;
    const double steps = static_cast<double>(plan.window_rows() - 1);
    // The drift spans window_rows - 1 steps, but the window may have fewer rows: drift 40 over 129
    // rows moves 20 columns by row 65.
    const std::int64_t end_drift = static_cast<std::int64_t>(std::llround(candidate.drift * (rows - 1) / steps));
    // The lower end of the path, which is its end when the drift is negative. One column beyond
    // kReach leaves room for rounding of the fine drift; the upper bound has the same margin plus
    // one, being exclusive.
    const std::int64_t low = std::max(plan.first_column(),
                                      std::min(candidate.start_column, candidate.start_column + end_drift) - kReach - 1);
    const std::int64_t high = std::min(plan.end_column(),
                                       std::max(candidate.start_column, candidate.start_column + end_drift) + kReach + 2);
    // Returned as it stands when the block is too narrow or holds no data: the candidate's own
    // start and fine drift, with power_db 0.
    RefinedPath refined{static_cast<double>(candidate.start_column), candidate.fine_drift, 0.0};
    // The clamp of each row's first cell below needs low <= high - kCells.
    if (high - low < kCells) return refined;

    const BlockTiles tiles(cache, plan.grid(), window.first_row, window.first_row + rows, low, high);
    const BandBaseline baseline = estimate_band_baseline(tiles, window.first_row, rows, low, high);
    if (!baseline.has_data) return refined;
    Track track;
    track.first.resize(static_cast<std::size_t>(rows));
    track.cells.resize(static_cast<std::size_t>(rows * kCells));
    for (std::int64_t t = 0; t < rows; ++t) {
        const auto along = static_cast<std::int64_t>(std::llround(candidate.fine_drift * static_cast<double>(t) / steps));
        // Near the block's edge the strip shifts inward instead of shrinking, so every row has
        // kCells readable cells.
        const std::int64_t first = std::clamp(candidate.start_column + along - kReach, low, high - kCells);
        track.first[static_cast<std::size_t>(t)] = first;
        float* cells = &track.cells[static_cast<std::size_t>(t * kCells)];
        tiles.read_row(window.first_row + t, first, first + kCells, cells);
        for (std::int64_t i = 0; i < kCells; ++i) {
            const float level = baseline.level[static_cast<std::size_t>(first + i - low)];
            // Cells without data take the mean noise ratio; a zero or NaN would pull a line's sum
            // down or spoil it.
            cells[i] = std::isnan(cells[i]) || !(level > 0.0f) ? baseline.fill : cells[i] / level;
        }
    }
    // Power along the line through the middle of column `start` at the first row.
    const auto line_sum = [&](double start, double drift) {
        double sum = 0.0;
        for (std::int64_t t = 0; t < rows; ++t) {
            const double x = start + drift * static_cast<double>(t) / steps -
                             static_cast<double>(track.first[static_cast<std::size_t>(t)]);
            const double clamped = std::clamp(x, 0.0, static_cast<double>(kCells - 1));
            // Capped at kCells - 2 so that left + 1 exists: at position 8 left is 7 and the weight
            // 1, which reads cell 8 alone. Position 3.25 takes 0.75 of cell 3 and 0.25 of cell 4.
            const auto left = std::min(static_cast<std::int64_t>(clamped), kCells - 2);
            const double weight = clamped - static_cast<double>(left);
            const float* cells = &track.cells[static_cast<std::size_t>(t * kCells)];
            sum += (1.0 - weight) * cells[left] + weight * cells[left + 1];
        }
        return sum;
    };
    // Coarse, then fine, within one column and one step of the tree's path.
    double best_start = static_cast<double>(candidate.start_column);
    double best_drift = candidate.fine_drift;
    double best = line_sum(best_start, best_drift);
    for (const double step : {0.25, 0.05}) {
        // The centre is fixed for the pass, since best_start and best_drift change while the grid
        // is being walked.
        const double centre_start = best_start;
        const double centre_drift = best_drift;
        const double reach = step == 0.25 ? 1.0 : 0.25;
        for (double ds = -reach; ds <= reach + 1e-9; ds += step) {
            for (double dd = -reach; dd <= reach + 1e-9; dd += step) {
                const double sum = line_sum(centre_start + ds, centre_drift + dd);
                // Strictly greater, so on a tie the line found earlier stays, starting with the
                // candidate's own.
                if (sum > best) {
                    best = sum;
                    best_start = centre_start + ds;
                    best_drift = centre_drift + dd;
                }
            }
        }
    }
    refined.start_column = best_start;
    refined.drift = best_drift;
    // The mean power along the line: its mean over the noise level, times the mean level.
    double level_sum = 0.0;
    // Averages the noise level over the nearest column in each row. Rows without a usable level
    // add 0 but still count in the division by rows.
    for (std::int64_t t = 0; t < rows; ++t) {
        const auto column = static_cast<std::int64_t>(std::llround(best_start + best_drift * static_cast<double>(t) / steps));
        const float level = baseline.level[static_cast<std::size_t>(std::clamp(column, low, high - 1) - low)];
        level_sum += level > 0.0f ? level : 0.0f;
    }
    // A mean ratio of 4 over a mean level of 0.5 gives power 2, about 3 dB.
    const double power = best / static_cast<double>(rows) * level_sum / static_cast<double>(rows);
    // The floor keeps the logarithm finite when the power is zero, giving -300 dB.
    refined.power_db = 10.0 * std::log10(std::max(power, 1e-30));
    return refined;
}

}  // namespace telmora
