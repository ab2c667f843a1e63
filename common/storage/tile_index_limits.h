#pragma once
// Where the tiles of a collection can lie, as its collection record says: spectrogram
// zooms from 0 to maxTimeZoom / maxFreqZoom and, at each zoom, the tiles of the grid that
// meet the record's time and frequency extent (up to the rounding of its edges); IQ tiles
// within the record's front-end settings, their channels and the collection's time span.
// An index record outside these keys names a tile no view ever asks for, so the tile it
// stands for would vanish unseen.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// Tile indices, both ends included.
struct TileIndexSpan {
    std::int64_t from = 0;
    std::int64_t to = -1;

    bool contains(std::int64_t index) const { return index >= from && index <= to; }
    // The span of the tiles `zoom` levels above the level this span counts (from >= 0).
    TileIndexSpan zoomed_out(std::int64_t zoom) const;
};

class TileIndexLimits {
public:
    explicit TileIndexLimits(const TMCMetadata& record);

    // Empty when the entry's keys lie within the collection; otherwise which key and
    // value do not, for example "time zoom 99 outside 0..3".
    std::string outside(const TelMetadatum& entry) const;
    std::string outside(const IQMetadatum& entry) const;

private:
    // A grid span that cannot be computed (no finite extent or grid) places no tile.
    struct Axis {
        std::optional<TileIndexSpan> span;
        std::string extent;  // the extent and grid, for messages
    };

    std::int64_t max_time_zoom_;
    std::int64_t max_freq_zoom_;
    Axis time0_;
    Axis freq0_;
    // IQ tiles count time from the start of their recording and frequency from the
    // lower edge of their channel: one span per front-end setting and channel.
    Axis iq_time_;
    std::vector<std::vector<Axis>> iq_channels_;
};

}  // namespace telmora
