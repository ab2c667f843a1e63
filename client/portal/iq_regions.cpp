/*
 * Turns a time-frequency request into rectangles of tile indices. Each overlapping setting and
 * channel is clipped to the request, divided by the grid steps and appended, or merged into an
 * earlier rectangle on the same grid. The index helpers keep oversized quotients from reaching an
 * integer cast.
 */
#include "client/portal/iq_regions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace telmora {
namespace {

// The range test comes before the cast because converting a double that does not fit is undefined.
// As a lower end the returned minimum is clamped to 0; as an upper end it leaves the rectangle
// empty, so it is dropped.
std::int64_t floor_index(double value) {
    const double floored = std::floor(value);
    // 2^63 is exactly representable; anything at or beyond it (or NaN) does not fit.
    if (!(floored >= -9223372036854775808.0 && floored < 9223372036854775808.0)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(floored);
}

// Differs from floor_index below zero: -0.5 gives 0 here and -1 there.
std::int64_t truncated_index(double value) {
    const double truncated = std::trunc(value);
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::vector<IQRegion> iq_regions_for(const PortalBounds& b, const TMCMetadata& record,
                                     const IQTileGridLookup& tile_grid) {
    std::vector<IQRegion> regions;
    // Positions are stored in 8 bits, so only 0 to 255 can be named.
    const std::size_t settings = std::min<std::size_t>(record.frontEndSettings.size(), 256);
    for (std::size_t fes = 0; fes < settings; ++fes) {
        const FrontEndSetting& s = record.frontEndSettings[fes];
        if (b.time_min > s.timeSec.max || s.timeSec.min > b.time_max || b.freq_min > s.freqHz.max ||
            s.freqHz.min > b.freq_max) {
            continue;
        }
        const std::size_t channels = std::min<std::size_t>(s.channelsHz.size(), 256);
        for (std::size_t ci = 0; ci < channels; ++ci) {
            const Range& c = s.channelsHz[ci];
            if (c.max < b.freq_min || c.min > b.freq_max) continue;
            const IQTileGrid grid = tile_grid ? tile_grid(fes, ci) : IQTileGrid{fes, s.timeSec.min};
            const double origin = grid.time_origin;
            IQRegion region;
            // With origin 100, gridSec 10, a request of 125 to 147 and a setting ending at 135,
            // the first tile is floor(2.5) = 2 and the last is min(floor(4.7), trunc(3.5)) = 3.
            region.ti_from = std::max<std::int64_t>(0, floor_index((b.time_min - origin) / record.gridSec));
            region.ti_to = std::min(floor_index((b.time_max - origin) / record.gridSec),
                                    truncated_index((s.timeSec.max - origin) / record.gridSec));
            region.fi_from = std::max<std::int64_t>(0, floor_index((b.freq_min - c.min) / record.gridHz));
            region.fi_to = std::min(floor_index((b.freq_max - c.min) / record.gridHz),
                                    truncated_index((c.max - c.min) / record.gridHz));
            region.fes = static_cast<std::uint8_t>(grid.fes);
            region.ci = static_cast<std::uint8_t>(ci);
            region.time_origin = origin;
            // An origin after the request's end leaves no tile of this channel.
            if (region.ti_to < region.ti_from || region.fi_to < region.fi_from) continue;
            // Merging keeps the first rectangle's place in the order and widens it to enclose
            // both: ti 2-5 and 5-9 become 2-9.
            const auto same_grid = std::find_if(regions.begin(), regions.end(), [&](const IQRegion& r) {
                return r.fes == region.fes && r.ci == region.ci && r.time_origin == region.time_origin;
            });
            if (same_grid != regions.end()) {
                same_grid->ti_from = std::min(same_grid->ti_from, region.ti_from);
                same_grid->ti_to = std::max(same_grid->ti_to, region.ti_to);
                same_grid->fi_from = std::min(same_grid->fi_from, region.fi_from);
                same_grid->fi_to = std::max(same_grid->fi_to, region.fi_to);
                continue;
            }
            regions.push_back(region);
        }
    }
    return regions;
}

std::int64_t iq_region_tile_count(const std::vector<IQRegion>& regions) {
    std::int64_t tiles = 0;
    for (const IQRegion& r : regions) {
        // Two inverted ranges could otherwise multiply into a positive count.
        if (r.ti_to < r.ti_from || r.fi_to < r.fi_from) continue;
        // Both ends count, so ti 2-3 by fi 0-4 is 2 * 5 = 10 tiles.
        tiles += (r.ti_to - r.ti_from + 1) * (r.fi_to - r.fi_from + 1);
    }
    return tiles;
}

}  // namespace telmora
