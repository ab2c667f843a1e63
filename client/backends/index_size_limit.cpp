#include "client/backends/index_size_limit.h"

#include <algorithm>
#include <cmath>

#include "common/storage/tel_metadatum.h"

namespace telmora {

namespace {

// Tiles of `grid` that a range touches, with one more at each end for ranges that
// straddle tile borders; infinite for a range or grid that makes no sense.
double tiles_across(const Range& range, double grid) {
    const double span = range.max - range.min;
    if (!std::isfinite(span) || span < 0.0 || !std::isfinite(grid) || grid <= 0.0) return INFINITY;
    return std::ceil(span / grid) + 2.0;
}

// Tiles of all zoom levels 0..max_zoom over `level0` tiles: each level halves the count.
double tiles_over_levels(double level0, std::int64_t max_zoom) {
    if (max_zoom < 0) return INFINITY;
    return 2.0 * level0 + static_cast<double>(max_zoom) + 1.0;
}

std::uint64_t bytes_for(double tiles) {
    const double bytes = 2.0 * tiles * static_cast<double>(kMetadatumRecordBytes);
    if (!(bytes < static_cast<double>(kIndexBytesCeiling))) return kIndexBytesCeiling;
    return std::max(kIndexBytesFloor, static_cast<std::uint64_t>(bytes));
}

}  // namespace

std::uint64_t max_tmm_bytes(const TMCMetadata& record) {
    const double time_tiles = tiles_over_levels(tiles_across(record.bounds.time, record.gridSec), record.maxTimeZoom);
    const double freq_tiles = tiles_over_levels(tiles_across(record.bounds.freq, record.gridHz), record.maxFreqZoom);
    return bytes_for(time_tiles * freq_tiles);
}

std::uint64_t max_iqm_bytes(const TMCMetadata& record) {
    double tiles = 0.0;
    for (const FrontEndSetting& setting : record.frontEndSettings) {
        const double time_tiles = tiles_across(setting.timeSec, record.gridSec);
        for (const Range& channel : setting.channelsHz) tiles += time_tiles * tiles_across(channel, record.gridHz);
    }
    return bytes_for(tiles);
}

}  // namespace telmora
