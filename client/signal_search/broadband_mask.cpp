/*
 * Finds wide bright stretches in one normalised row and overwrites them in place with the fill
 * value. It works in three passes over segments: mark the bright ones, widen each long enough run
 * into a second set of marks, then fill the cells and count them. Keeping the two sets of marks
 * apart stops a widened edge from counting as bright in a later run. The row is untouched whenever
 * 0 is returned.
 */
#include "client/signal_search/broadband_mask.h"

#include <algorithm>
#include <vector>

#include "client/signal_search/level0_grid.h"

namespace telmora {

std::int64_t mask_broadband_bursts(float* row, std::int64_t first_column, std::int64_t count, float fill) {
    if (count <= 0) return 0;
    // Floor division keeps segments 16 wide across column 0: column -1 falls in segment -1, where
    // plain division would put it in segment 0.
    const std::int64_t first_segment = Level0Grid::floor_div(first_column, kBurstSegment);
    const std::int64_t last_segment = Level0Grid::floor_div(first_column + count - 1, kBurstSegment);
    const auto segments = static_cast<std::size_t>(last_segment - first_segment + 1);
    thread_local std::vector<char> bright_segment;
    bright_segment.assign(segments, 0);
    bool any_bright = false;
    const std::int64_t end_column = first_column + count;
    for (std::size_t s = 0; s < segments; ++s) {
        const std::int64_t segment_start = (first_segment + static_cast<std::int64_t>(s)) * kBurstSegment;
        const std::int64_t from = std::max(first_column, segment_start);
        const std::int64_t to = std::min(end_column, segment_start + kBurstSegment);
        const float* cells = row + (from - first_column);
        const std::int64_t cells_count = to - from;
        int bright = 0;
        // A NaN cell compares false and so counts as not bright, though it still counts in the
        // segment's size.
        for (std::int64_t i = 0; i < cells_count; ++i) bright += cells[i] > kBurstLevel ? 1 : 0;
        // A segment cut by the block's edge needs as large a share of its cells.
        if (cells_count >= kBurstSegment / 2 && 4 * bright >= 3 * cells_count) {
            // Integer form of three quarters: a full segment needs 12 of 16 cells, one cut to 8
            // needs 6. A piece under 8 cells is never bright, but can still be masked as a
            // neighbour.
            bright_segment[s] = 1;
            any_bright = true;
        }
    }
    if (!any_bright) return 0;
    // Only runs of bright segments wide enough to be broadband count, with a segment more on each side.
    thread_local std::vector<char> masked_segment;
    masked_segment.assign(segments, 0);
    bool burst_found = false;
    for (std::size_t s = 0; s < segments;) {
        if (!bright_segment[s]) {
            ++s;
            continue;
        }
        std::size_t end = s;
        while (end < segments && bright_segment[end]) ++end;
        if (end - s >= static_cast<std::size_t>(kBurstMinSegments)) {
            // A run of segments 5 to 8 marks 4 to 9, stopping at the row's ends.
            for (std::size_t m = s > 0 ? s - 1 : 0; m < std::min(segments, end + 1); ++m) masked_segment[m] = 1;
            burst_found = true;
        }
        s = end;
    }
    if (!burst_found) return 0;
    std::int64_t masked = 0;
    for (std::size_t s = 0; s < segments; ++s) {
        if (!masked_segment[s]) continue;
        const std::int64_t segment_start = (first_segment + static_cast<std::int64_t>(s)) * kBurstSegment;
        const std::int64_t from = std::max(first_column, segment_start);
        const std::int64_t to = std::min(end_column, segment_start + kBurstSegment);
        std::fill(row + (from - first_column), row + (to - first_column), fill);
        // Counted from the marks, so a segment shared by two runs is counted once.
        masked += to - from;
    }
    return masked;
}

}  // namespace telmora
