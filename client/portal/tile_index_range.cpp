/*
 * Turns inclusive tile index ranges into spans of seconds and hertz, and tests whether a view lies
 * inside such a span.
 */
#include "client/portal/tile_index_range.h"

#include <fmt/format.h>

namespace telmora {
namespace {

// A tile's span doubles with each zoom level: index 3 at zoom 2 with a grid of 0.5 starts at 12 *
// 0.5 = 6.
double shifted(std::int64_t index, std::uint8_t zoom, double grid) {
    return static_cast<double>(index << zoom) * grid;
}

}  // namespace

double TileIndexRange::time_min(double grid_sec) const { return shifted(time_from, time_zoom, grid_sec); }
double TileIndexRange::time_max(double grid_sec) const { return shifted(time_to + 1, time_zoom, grid_sec); }
double TileIndexRange::freq_min(double grid_hz) const { return shifted(freq_from, freq_zoom, grid_hz); }
double TileIndexRange::freq_max(double grid_hz) const { return shifted(freq_to + 1, freq_zoom, grid_hz); }

// Edges count as inside, so bounds equal to the span are contained.
bool TileIndexRange::contains(const PortalBounds& bounds, double grid_sec, double grid_hz) const {
    return bounds.time_min >= time_min(grid_sec) && bounds.time_max <= time_max(grid_sec) &&
           bounds.freq_min >= freq_min(grid_hz) && bounds.freq_max <= freq_max(grid_hz);
}

std::string TileIndexRange::to_string() const {
    return fmt::format("Freq: {}-{} @ {}. Time: {}-{} @ {}", freq_from, freq_to, freq_zoom, time_from, time_to,
                       time_zoom);
}

}  // namespace telmora
