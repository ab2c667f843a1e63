#pragma once
// Which IQ tiles a region of a collection touches: one rectangle of tile indices per
// channel of every front-end setting the region overlaps, in setting and channel order.

#include <cstdint>
#include <functional>
#include <vector>

#include "client/portal/iq_region.h"
#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// The tiles that hold channel ci of setting fes: the setting they are indexed under and
// the time of their ti 0. A recording that runs on from one raw file into the next keeps
// one time grid, and its tiles stay indexed under the setting the grid started in.
struct IQTileGrid {
    std::size_t fes = 0;
    double time_origin = 0.0;
};
using IQTileGridLookup = std::function<IQTileGrid(std::size_t fes, std::size_t ci)>;

// Touching ranges take part. A floor outside the signed 64-bit range becomes its minimum.
// Settings whose channel shares one grid give one region. Without a lookup every setting
// has tiles of its own counted from its start.
std::vector<IQRegion> iq_regions_for(const PortalBounds& bounds, const TMCMetadata& record,
                                     const IQTileGridLookup& tile_grid);

// Number of tiles the regions name.
std::int64_t iq_region_tile_count(const std::vector<IQRegion>& regions);

}  // namespace telmora
