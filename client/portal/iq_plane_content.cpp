/*
 * Holds the complex samples of a set of regions in matrices and fills them tile by tile from PNG
 * images. set_slices has to come first: it sizes and clears the matrices, the masks and the
 * per-tile flags, which share the region's index, and computes the outer box. set_iq_data then
 * decodes one tile into its rectangle and raises its flag. uncovered_share works from those flags,
 * while contains looks only at the box.
 */
#include "client/portal/iq_plane_content.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include <fmt/format.h>

#include "client/portal/tile_rect.h"
#include "common/logging.h"
#include "common/storage/tile_image.h"

namespace telmora {
namespace {

constexpr double kPhasePerStep = 0.024639942381096416;  // 2 pi / 255

// The size is read from the PNG header and compared first, so an image of the wrong dimensions is
// refused before it is decoded. Every refusal is an exception, which leaves the tile's flag as it
// was.
void decode_image(const flatbuffers::Vector<std::uint8_t>* bytes, TileSize size, int type, const char* what,
                  cv::Mat& image) {
    if (bytes == nullptr || bytes->size() == 0) {
        throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: Tile has no {}", what));
    }
    int width = 0;
    int height = 0;
    if (!png_image_size(bytes->data(), bytes->size(), width, height)) {
        throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: Decoded {} is not a PNG image", what));
    }
    if (height != size.height) {
        throw std::runtime_error(
            fmt::format("IQPlaneContent::set_iq_data: Decoded {} has wrong height: {} != {}", what, height, size.height));
    }
    if (width != size.width) {
        throw std::runtime_error(
            fmt::format("IQPlaneContent::set_iq_data: Decoded {} has wrong width: {} != {}", what, width, size.width));
    }
    decode_png_into(bytes, type, size.height, size.width, what, image);
}

// Storage of the right shape is kept and only zeroed, which spares an allocation when the same
// layout comes again. The zeros matter: a tile that is not written later reads as silence instead
// of old samples.
void ensure_cleared(cv::Mat& matrix, int rows, int cols, int type) {
    if (matrix.rows != rows || matrix.cols != cols || matrix.type() != type) matrix.create(rows, cols, type);
    matrix.setTo(cv::Scalar::all(0));
}

}  // namespace

IQPlaneContent::IQPlaneContent(TileSize tile_size, const std::string& name)
    : logger_(get_child_logger("IQPlaneContent", name)), tile_size_(tile_size) {}

void IQPlaneContent::set_slices(const std::vector<IQRegion>& new_regions, const TMCMetadata& record) {
    if (new_regions.empty()) throw std::runtime_error("set_slices: slices is empty");
    // Regions come from the record's own lists; check before anything changes.
    for (const IQRegion& region : new_regions) {
        if (region.fes >= record.frontEndSettings.size() ||
            region.ci >= record.frontEndSettings[region.fes].channelsHz.size()) {
            throw std::runtime_error(fmt::format("set_slices: region {} is not in the collection", region.to_string()));
        }
        // Both ends are inclusive, so fi 3 to 5 with tiles 256 wide gives 768 columns. The product
        // is taken in 64 bits and limited to 32 because matrix dimensions are plain ints.
        const std::int64_t cols = (region.fi_to - region.fi_from + 1) * tile_size_.width;
        const std::int64_t rows = (region.ti_to - region.ti_from + 1) * tile_size_.height;
        if (cols <= 0 || rows <= 0 || cols > INT32_MAX || rows > INT32_MAX) {
            throw std::runtime_error(fmt::format("set_slices: region {} gives a plane of {}x{}", region.to_string(), cols, rows));
        }
    }
    // The content's own list may be passed in, which clears the plane for the same regions again.
    if (&new_regions != &regions) regions = new_regions;
    region_data.resize(regions.size());
    region_masks.resize(regions.size());
    tile_written.resize(regions.size());

    for (std::size_t i = 0; i < regions.size(); ++i) {
        const IQRegion& region = regions[i];
        const FrontEndSetting& setting = record.frontEndSettings[region.fes];
        const double base = setting.channelsHz[region.ci].min;
        const double start = std::isnan(region.time_origin) ? setting.timeSec.min : region.time_origin;
        const double f0 = static_cast<double>(region.fi_from) * record.gridHz + base;
        const double f1 = static_cast<double>(region.fi_to + 1) * record.gridHz + base;
        const double t0 = static_cast<double>(region.ti_from) * record.gridSec + start;
        const double t1 = static_cast<double>(region.ti_to + 1) * record.gridSec + start;
        // The first region replaces the box left by an earlier call, and the others can only widen
        // it. Gaps between regions therefore lie inside the box.
        if (i == 0) {
            freq_min = f0;
            freq_max = f1;
            time_min = t0;
            time_max = t1;
        } else {
            freq_min = std::min(freq_min, f0);
            freq_max = std::max(freq_max, f1);
            time_min = std::min(time_min, t0);
            time_max = std::max(time_max, t1);
        }
        logger_->debug("set_slices: Setting slice to {}x{}", region.fi_to - region.fi_from, region.ti_to - region.ti_from);
        const int cols = static_cast<int>((region.fi_to - region.fi_from + 1) * tile_size_.width);
        const int rows = static_cast<int>((region.ti_to - region.ti_from + 1) * tile_size_.height);
        for (cv::Mat& polarisation : region_data[i]) ensure_cleared(polarisation, rows, cols, CV_32FC2);
        ensure_cleared(region_masks[i], rows, cols, CV_8UC1);
        const auto tiles = static_cast<std::size_t>((region.fi_to - region.fi_from + 1) * (region.ti_to - region.ti_from + 1));
        // One flag per tile, row by row with frequency running fastest; assign also resets the
        // flags of an earlier layout.
        tile_written[i].assign(tiles, 0);
    }
}

// Works through the member scratch_, so two tiles must not be decoded into the same content at
// once. The mapping and the position are checked before any sample is written.
void IQPlaneContent::set_iq_data(const fb::IQSampleTile& tile, std::size_t region_index) {
    logger_->trace("set_iq_data");
    if (region_index >= regions.size()) {
        throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: no region {} of {}", region_index, regions.size()));
    }
    const IQRegion& region = regions[region_index];
    const float scale = tile.scale();
    const float offset = tile.offset();
    // Both values are used in a division by the scale below, so a zero or non-finite one would
    // fill the tile with infinities or NaN.
    if (!std::isfinite(scale) || scale == 0.0f || !std::isfinite(offset)) {
        throw std::runtime_error(
            fmt::format("IQPlaneContent::set_iq_data: tile has no usable magnitude mapping: scale {} offset {}", scale, offset));
    }
    cv::Mat& mask = region_masks[region_index];
    const auto placed = tile_rect_in_plane(tile.ti(), tile.fi(), region.ti_from, region.fi_from, tile_size_, mask.size());
    if (!placed) {
        throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: tile ti({}) fi({}) lies outside the region {}",
                                             tile.ti(), tile.fi(), region.to_string()));
    }
    const cv::Rect rect = *placed;

    decode_image(tile.iqImage(), tile_size_, CV_8UC4, "spectrum", scratch_);
    // A byte stands for a logarithmic magnitude, exp((byte - offset) / scale). With scale 25 and
    // offset 200, byte 200 gives 1 and byte 150 gives exp(-2), about 0.135. Dividing once here
    // keeps divisions out of the pixel loop.
    const double inverse_scale = 1.0 / static_cast<double>(scale);
    const double shift = static_cast<double>(offset) / static_cast<double>(scale);
    for (int k = 0; k < 2; ++k) {
        // The target is a view into the region's matrix, so writing to it fills the plane
        // directly. Bytes 0 and 1 of a pixel carry the magnitudes of the two channels, bytes 2 and
        // 3 their phases; phase byte 51 is 72 degrees, and 0 and 255 give the same angle.
        cv::Mat target = region_data[region_index][k](rect);
        for (int y = 0; y < rect.height; ++y) {
            const auto* pixels = scratch_.ptr<cv::Vec4b>(y);
            auto* samples = target.ptr<cv::Vec2f>(y);
            for (int x = 0; x < rect.width; ++x) {
                const double magnitude = std::exp(pixels[x][k] * inverse_scale - shift);
                const double phase = pixels[x][k + 2] * kPhasePerStep;
                samples[x] = cv::Vec2f(static_cast<float>(magnitude * std::cos(phase)),
                                       static_cast<float>(magnitude * std::sin(phase)));
            }
        }
    }

    // This overwrites scratch_, so the spectrum has to be fully converted by now.
    decode_image(tile.maskImage(), tile_size_, CV_8UC1, "mask", scratch_);
    cv::Mat mask_rect = mask(rect);
    // The copy lands in the region's mask only while size and type match; otherwise OpenCV would
    // give mask_rect new storage of its own.
    scratch_.copyTo(mask_rect);
    const std::int64_t tiles_across = region.fi_to - region.fi_from + 1;
    // The flag is raised last, once both images have decoded, so a tile that throws halfway does
    // not become covered. In a region from ti 4 with fi 10 to 12, tile ti 5, fi 11 has index 1 * 3
    // + 1 = 4.
    tile_written[region_index][static_cast<std::size_t>((tile.ti() - region.ti_from) * tiles_across +
                                                         (tile.fi() - region.fi_from))] = 1;
}

double IQPlaneContent::uncovered_share(const PortalBounds& b, const TMCMetadata& record) const {
    const double area = (b.time_max - b.time_min) * (b.freq_max - b.freq_min);
    // Bounds without a positive, finite area count as fully covered, which also avoids dividing by
    // zero or NaN.
    if (!(area > 0.0) || !std::isfinite(area)) return 0.0;
    const auto overlap = [](double lo, double hi, double from, double to) {
        // Clamping at zero keeps a tile that misses the bounds in both time and frequency from
        // counting, since two negative overlaps would multiply to a positive area.
        return std::max(0.0, std::min(hi, to) - std::max(lo, from));
    };
    double covered = 0.0;
    for (std::size_t k = 0; k < regions.size() && k < tile_written.size(); ++k) {
        const IQRegion& region = regions[k];
        const FrontEndSetting& setting = record.frontEndSettings.at(region.fes);
        const Range& channel = setting.channelsHz.at(region.ci);
        const double start = std::isnan(region.time_origin) ? setting.timeSec.min : region.time_origin;
        const std::int64_t tiles_across = region.fi_to - region.fi_from + 1;
        for (std::size_t i = 0; i < tile_written[k].size(); ++i) {
            if (tile_written[k][i] == 0) continue;
            // Reverses the flag order of set_iq_data: with three tiles across, index 4 is the
            // second row and second column.
            const auto ti = region.ti_from + static_cast<std::int64_t>(i) / tiles_across;
            const auto fi = region.fi_from + static_cast<std::int64_t>(i) % tiles_across;
            const double t0 = start + static_cast<double>(ti) * record.gridSec;
            const double f0 = channel.min + static_cast<double>(fi) * record.gridHz;
            // A channel's last tile may reach past the channel's edge; beyond it lies no sample.
            const double f1 = std::min(f0 + record.gridHz, channel.max);
            covered += overlap(b.time_min, b.time_max, t0, t0 + record.gridSec) * overlap(b.freq_min, b.freq_max, f0, f1);
        }
    }
    // Regions that overlap count the same area twice and can push the sum above the whole, hence
    // the clamp. Half of the area covered gives 0.5.
    return std::clamp(1.0 - covered / area, 0.0, 1.0);
}

// Edges are inclusive, so bounds equal to the box pass, while NaN in the bounds makes the result
// false.
bool IQPlaneContent::contains(const PortalBounds& bounds) const {
    return freq_min <= bounds.freq_min && freq_max >= bounds.freq_max && time_min <= bounds.time_min &&
           time_max >= bounds.time_max;
}

}  // namespace telmora
