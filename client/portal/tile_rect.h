#pragma once
// Where one tile lands in an assembled plane.

#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>

#include "common/storage/tmc_metadata.h"

namespace telmora {

// Pixel rectangle of tile (ti, fi) in a plane of `plane` pixels whose first tile is
// (ti_from, fi_from), rows along time; none when the tile does not lie wholly inside.
std::optional<cv::Rect> tile_rect_in_plane(std::int64_t ti, std::int64_t fi, std::int64_t ti_from, std::int64_t fi_from,
                                           TileSize tile, cv::Size plane);

}  // namespace telmora
