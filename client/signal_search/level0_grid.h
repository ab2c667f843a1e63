#pragma once
// Where the level-0 pixels of a collection lie. The grid is anchored at time 0 and 0 Hz:
// global row r covers [r, r + 1) x row_seconds, global column c covers [c, c + 1) x bin_hz,
// and level-0 tile (ti, fi) holds rows ti x tile_height ... and columns fi x tile_width ....
// A pixel of the engine's collections is one FFT row by one FFT bin.

#include <cstdint>

#include "common/storage/tmc_metadata.h"

namespace telmora {

class Level0Grid {
public:
    // Throws std::runtime_error "invalid collection record: ..." for a record whose tile
    // geometry cannot be read (the tile assembler's check).
    explicit Level0Grid(const TMCMetadata& record);

    double row_seconds() const { return row_seconds_; }
    double bin_hz() const { return bin_hz_; }
    int tile_width() const { return tile_width_; }
    int tile_height() const { return tile_height_; }

    // The first row (column) that reaches past t (f), and the first one wholly after it: a
    // time span [t0, t1] covers rows [first_row(t0), end_row(t1)).
    std::int64_t first_row(double t) const;
    std::int64_t end_row(double t) const;
    std::int64_t first_column(double f) const;
    std::int64_t end_column(double f) const;

    double row_time(std::int64_t row) const { return static_cast<double>(row) * row_seconds_; }
    double column_hz(std::int64_t column) const { return static_cast<double>(column) * bin_hz_; }

    // Tile index holding a row (column), and the row's (column's) place in it.
    std::int64_t tile_row(std::int64_t row) const { return floor_div(row, tile_height_); }
    std::int64_t tile_column(std::int64_t column) const { return floor_div(column, tile_width_); }

    static std::int64_t floor_div(std::int64_t value, std::int64_t divisor);

private:
    double row_seconds_;
    double bin_hz_;
    int tile_width_;
    int tile_height_;
};

}  // namespace telmora
