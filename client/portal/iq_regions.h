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

// Time of ti 0 of channel ci of setting fes; the setting's start when the tiles say nothing else.
using IQTimeOriginLookup = std::function<double(std::size_t fes, std::size_t ci)>;

// Touching ranges take part. A floor outside the signed 64-bit range becomes its minimum.
std::vector<IQRegion> iq_regions_for(const PortalBounds& bounds, const TMCMetadata& record,
                                     const IQTimeOriginLookup& time_origin);

// Number of tiles the regions name.
std::int64_t iq_region_tile_count(const std::vector<IQRegion>& regions);

}  // namespace telmora
