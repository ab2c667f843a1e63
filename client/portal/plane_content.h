#pragma once
// The assembled spectrogram of one plane: power in dB and the tiles' mask at the
// tiles' own resolution, rows along time (row 0 earliest), columns along frequency
// (column 0 lowest).

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "client/portal/tile_index_range.h"
#include "common/storage/tmc_metadata.h"
#include "spectrogram_tile_generated.h"

namespace telmora {

class PlaneContent {
public:
    PlaneContent(TileSize tile_size, const std::string& name);

    // Sizes the matrices for the range (reallocated only when the size changes) and
    // clears the mask, so a rectangle that receives no tile stays transparent.
    void set_slice(const TileIndexRange& range);

    // Zeroes the power of a tile's rectangle that receives no tile: the matrices are
    // reused, and a tag's data or the dilation must not pick up an earlier plane's
    // power or uninitialised memory there. Throws for a tile outside the range.
    void clear_tile(std::int64_t ti, std::int64_t fi);

    // Decodes one tile's power and mask planes into its rectangle. Throws
    // std::runtime_error for a plane that is missing, not tile-sized or not a PNG, a
    // tile without a usable scale, or a tile outside the range.
    void set_tms_data(const fb::SpectrogramTile& tile);

    TileSize tile_size() const { return tile_size_; }

    cv::Mat spectrum;          // CV_32FC1, dB
    cv::Mat dilated_spectrum;  // CV_32FC1, work matrix of the display warp
    // Counts changes of the spectrum, so the dilation is redone only when needed.
    std::uint64_t revision = 0;
    std::uint64_t dilated_revision = 0;
    cv::Size dilated_kernel;   // kernel of the last dilation; empty: none yet
    cv::Rect dilated_part;     // the part of dilated_spectrum that dilation holds
    cv::Mat mask;              // CV_8UC1, 0..255 opacity
    TileIndexRange range;

private:
    cv::Rect tile_rect(std::int64_t ti, std::int64_t fi, const char* caller) const;

    std::shared_ptr<spdlog::logger> logger_;
    TileSize tile_size_;
    cv::Mat scratch_;
};

}  // namespace telmora
