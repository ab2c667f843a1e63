#pragma once
// The decoded level-0 tiles under one block of rows and columns, read a row at a time as
// linear power (through each tile's decibel mapping). Pixels whose mask is not full, and
// pixels where the index has no tile, read as NaN: no data.

#include <cstdint>
#include <memory>
#include <vector>

#include "client/signal_search/level0_grid.h"
#include "client/signal_search/tile_cache.h"

namespace telmora {

class BlockTiles {
public:
    // Gets every tile under rows [first_row, end_row) and columns [first_column, end_column).
    BlockTiles(TileCache& cache, const Level0Grid& grid, std::int64_t first_row, std::int64_t end_row,
               std::int64_t first_column, std::int64_t end_column);

    // Columns [first_column, end_column) of a row of the block into out.
    void read_row(std::int64_t row, std::int64_t first_column, std::int64_t end_column, float* out) const;

private:
    const Level0Grid& grid_;
    std::int64_t first_tile_row_;
    std::int64_t first_tile_column_;
    std::int64_t tile_columns_;
    std::vector<std::shared_ptr<const Level0Tile>> tiles_;
};

}  // namespace telmora
