#pragma once
// The spectrogram tiles a plane covers: index ranges (both ends included) at one
// pair of zoom levels, and the time and frequency span they make.

#include <cstdint>
#include <string>

#include "common/portal_bounds.h"

namespace telmora {

struct TileIndexRange {
    std::int64_t time_from = 0;
    std::int64_t time_to = 0;
    std::int64_t freq_from = 0;
    std::int64_t freq_to = 0;
    std::uint8_t time_zoom = 0;
    std::uint8_t freq_zoom = 0;

    // gridSec and gridHz are a tile's span at zoom 0.
    double time_min(double grid_sec) const;
    double time_max(double grid_sec) const;
    double freq_min(double grid_hz) const;
    double freq_max(double grid_hz) const;

    // True when the bounds' time and frequency ranges lie inside the covered span; power is not looked at.
    bool contains(const PortalBounds& bounds, double grid_sec, double grid_hz) const;

    // "Freq: {}-{} @ {}. Time: {}-{} @ {}"
    std::string to_string() const;

    bool operator==(const TileIndexRange&) const = default;
};

}  // namespace telmora
