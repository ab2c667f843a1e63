#include "client/signal_search/level0_grid.h"

#include <cmath>

#include "client/portal/collection_record_check.h"

namespace telmora {
namespace {

// Times near 1.7e9 s divided by rows of a fraction of a millisecond give row numbers near
// 1e13, good to about 1e-3 of a row: an edge that lands within this of a row boundary is on it.
constexpr double kEdgeTolerance = 0.01;

}  // namespace

Level0Grid::Level0Grid(const TMCMetadata& record)
    : row_seconds_(0.0), bin_hz_(0.0), tile_width_(record.tileSize.width), tile_height_(record.tileSize.height) {
    check_collection_record(record);
    row_seconds_ = record.gridSec / tile_height_;
    bin_hz_ = record.gridHz / tile_width_;
}

std::int64_t Level0Grid::first_row(double t) const {
    return static_cast<std::int64_t>(std::floor(t / row_seconds_ + kEdgeTolerance));
}

std::int64_t Level0Grid::end_row(double t) const {
    return static_cast<std::int64_t>(std::ceil(t / row_seconds_ - kEdgeTolerance));
}

std::int64_t Level0Grid::first_column(double f) const {
    return static_cast<std::int64_t>(std::floor(f / bin_hz_ + kEdgeTolerance));
}

std::int64_t Level0Grid::end_column(double f) const {
    return static_cast<std::int64_t>(std::ceil(f / bin_hz_ - kEdgeTolerance));
}

std::int64_t Level0Grid::floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

}  // namespace telmora
