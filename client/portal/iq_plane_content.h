#pragma once
// The assembled complex samples of an IQ plane: for each region two 2-channel float
// matrices (real, imaginary), one per polarisation, and a mask, at the tiles' own
// resolution (rows along time, columns along frequency).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "client/portal/iq_region.h"
#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"
#include "iq_tile_generated.h"

namespace telmora {

class IQPlaneContent {
public:
    IQPlaneContent(TileSize tile_size, const std::string& name);

    // Sizes one pair of sample matrices and one mask per region (reallocated only
    // when a size changes), clears them, and computes the bounding box. Throws
    // std::runtime_error for no regions or a region the record does not have.
    void set_slices(const std::vector<IQRegion>& regions, const TMCMetadata& record);

    // Decodes one IQ tile into its region's rectangle. Throws std::runtime_error for
    // a missing, wrongly sized or undecodable image, an unusable scale, an unknown
    // region or a tile outside its region.
    void set_iq_data(const fb::IQSampleTile& tile, std::size_t region_index);

    // True when the bounding box holds the bounds' time and frequency ranges.
    bool contains(const PortalBounds& bounds) const;

    // The share (0 to 1) of the bounds' time-frequency area that no written tile covers:
    // 1 when the plane holds no sample of the bounds. An empty area counts as covered.
    double uncovered_share(const PortalBounds& bounds, const TMCMetadata& record) const;

    TileSize tile_size() const { return tile_size_; }

    std::vector<std::array<cv::Mat, 2>> region_data;  // CV_32FC2 per polarisation
    std::vector<cv::Mat> region_masks;                // CV_8UC1
    // Per region, one flag a tile (row by row from ti from, fi from): set once written.
    std::vector<std::vector<std::uint8_t>> tile_written;
    std::vector<IQRegion> regions;
    double freq_min = 0.0;
    double freq_max = 0.0;
    double time_min = 0.0;
    double time_max = 0.0;

private:
    std::shared_ptr<spdlog::logger> logger_;
    TileSize tile_size_;
    cv::Mat scratch_;
};

}  // namespace telmora
