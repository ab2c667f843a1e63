/*
 * Looks up every tile under a block once, then serves rows of linear power from them. The
 * constructor stores the tiles row by row in one flat list, and read_row finds each tile by its
 * offset from the block's first tile. The block keeps shared pointers to its tiles but only a
 * reference to the grid, so the grid must outlive it.
 */
#include "client/signal_search/block_tiles.h"

#include <algorithm>
#include <limits>

namespace telmora {

// The end row and column are exclusive, hence the minus one before finding their tiles. Null
// results from the cache are stored too, as the flat index needs a slot for every position.
BlockTiles::BlockTiles(TileCache& cache, const Level0Grid& grid, std::int64_t first_row, std::int64_t end_row,
                       std::int64_t first_column, std::int64_t end_column)
    : grid_(grid),
      first_tile_row_(grid.tile_row(first_row)),
      first_tile_column_(grid.tile_column(first_column)),
      tile_columns_(grid.tile_column(end_column - 1) - first_tile_column_ + 1) {
    const std::int64_t last_tile_row = grid.tile_row(end_row - 1);
    for (std::int64_t ti = first_tile_row_; ti <= last_tile_row; ++ti) {
        for (std::int64_t fi = first_tile_column_; fi < first_tile_column_ + tile_columns_; ++fi)
            tiles_.push_back(cache.get(ti, fi));
    }
}

// The range must lie within the block given to the constructor, since the tile index is not
// checked.
void BlockTiles::read_row(std::int64_t row, std::int64_t first_column, std::int64_t end_column, float* out) const {
    const std::int64_t ti = grid_.tile_row(row);
    const int y = static_cast<int>(row - ti * grid_.tile_height());
    const std::int64_t width = grid_.tile_width();
    std::int64_t column = first_column;
    while (column < end_column) {
        const std::int64_t fi = grid_.tile_column(column);
        const std::int64_t tile_start = fi * width;
        // One pass per tile crossed: with tiles 256 wide, columns 250 to 519 are copied as
        // 250-255, 256-511 and 512-519.
        const std::int64_t stop = std::min(end_column, tile_start + width);
        const auto& tile = tiles_[static_cast<std::size_t>((ti - first_tile_row_) * tile_columns_ + (fi - first_tile_column_))];
        float* to = out + (column - first_column);
        const std::int64_t count = stop - column;
        if (!tile) {
            std::fill(to, to + count, std::numeric_limits<float>::quiet_NaN());
        } else {
            const int x0 = static_cast<int>(column - tile_start);
            const std::uint8_t* mean = tile->mean.ptr<std::uint8_t>(y) + x0;
            const float* power = tile->power.data();
            // An empty mask means full coverage, so the per-pixel test is skipped.
            if (tile->mask.empty()) {
                for (std::int64_t i = 0; i < count; ++i) to[i] = power[mean[i]];
            } else {
                const std::uint8_t* mask = tile->mask.ptr<std::uint8_t>(y) + x0;
                const float none = std::numeric_limits<float>::quiet_NaN();
                for (std::int64_t i = 0; i < count; ++i) to[i] = mask[i] == 255 ? power[mean[i]] : none;
            }
        }
        column = stop;
    }
}

}  // namespace telmora
