/*
 * Places a tile in a plane, frequency along the columns and time along the rows.
 */
#include "client/portal/tile_rect.h"

namespace telmora {

std::optional<cv::Rect> tile_rect_in_plane(std::int64_t ti, std::int64_t fi, std::int64_t ti_from, std::int64_t fi_from,
                                           TileSize tile, cv::Size plane) {
    // With tiles 256 pixels wide, fi 7 and fi_from 5 give column 512.
    const std::int64_t column = tile.width * (fi - fi_from);
    const std::int64_t row = tile.height * (ti - ti_from);
    if (column < 0 || row < 0 || column + tile.width > plane.width || row + tile.height > plane.height) return std::nullopt;
    return cv::Rect(static_cast<int>(column), static_cast<int>(row), tile.width, tile.height);
}

}  // namespace telmora
