/*
 * Assembles decoded tiles into planes that cover a rectangular range of tile indices. set_slice
 * must come first: it sets the range and sizes the matrices, and tile_rect then places each tile
 * for set_tms_data and clear_tile. Unusable input throws std::runtime_error. Each of the three
 * changing calls raises the revision before doing its work.
 */
#include "client/portal/plane_content.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "client/portal/tile_rect.h"
#include "common/logging.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"

namespace telmora {
namespace {

// Checks the PNG header against the tile size before decoding into `image`.
void decode_plane(const flatbuffers::Vector<std::uint8_t>* bytes, TileSize tile_size, const char* what,
                  cv::Mat& image) {
    // An absent flatbuffers vector reads as null, so a missing image and an empty one are refused
    // alike.
    if (bytes == nullptr || bytes->size() == 0) {
        throw std::runtime_error(fmt::format("PlaneContent::set_tms_data: Tile has no {}", what));
    }
    int width = 0;
    int height = 0;
    if (!png_image_size(bytes->data(), bytes->size(), width, height)) {
        throw std::runtime_error(fmt::format("PlaneContent::set_tms_data: Decoded {} is not a PNG image", what));
    }
    if (height != tile_size.height) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_tms_data: Decoded {} has wrong height: {} != {}", what, height, tile_size.height));
    }
    if (width != tile_size.width) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_tms_data: Decoded {} has wrong width: {} != {}", what, width, tile_size.width));
    }
    decode_png_into(bytes, CV_8UC1, tile_size.height, tile_size.width, what, image);
}

void ensure_size(cv::Mat& matrix, int rows, int cols, int type) {
    if (matrix.rows != rows || matrix.cols != cols || matrix.type() != type) matrix.create(rows, cols, type);
}

}  // namespace

PlaneContent::PlaneContent(TileSize tile_size, const std::string& name)
    : logger_(get_child_logger("PlaneContent", name)), tile_size_(tile_size) {}

void PlaneContent::set_slice(const TileIndexRange& new_range) {
    ++revision;
    range = new_range;
    // Both ends of the range belong to it: tiles 3 to 5 at a width of 256 give 768 columns. The
    // product is held in 64 bits so that the check below sees an oversized plane before the cast
    // to int; a reversed range fails the same check.
    const std::int64_t cols64 = (range.freq_to - range.freq_from + 1) * tile_size_.width;
    const std::int64_t rows64 = (range.time_to - range.time_from + 1) * tile_size_.height;
    if (cols64 <= 0 || rows64 <= 0 || cols64 > INT32_MAX || rows64 > INT32_MAX) {
        throw std::runtime_error(fmt::format("PlaneContent::set_slice: range {} gives a plane of {}x{}",
                                             range.to_string(), cols64, rows64));
    }
    const int cols = static_cast<int>(cols64);
    const int rows = static_cast<int>(rows64);
    logger_->debug("set_slice: Setting slice to {}x{}", cols, rows);
    ensure_size(spectrum, rows, cols, CV_32FC1);
    ensure_size(dilated_spectrum, rows, cols, CV_32FC1);
    ensure_size(mask, rows, cols, CV_8UC1);
    // Only the mask is reset. A matrix whose shape is unchanged keeps its allocation and old
    // pixels, so spectrum values mean nothing for the new range until their tile is set or
    // cleared.
    mask.setTo(cv::Scalar(0));
}

cv::Rect PlaneContent::tile_rect(std::int64_t ti, std::int64_t fi, const char* caller) const {
    // Measured against the spectrum, but valid for the mask too, since set_slice gives them equal
    // sizes.
    const auto rect = tile_rect_in_plane(ti, fi, range.time_from, range.freq_from, tile_size_, spectrum.size());
    if (!rect) {
        throw std::runtime_error(
            fmt::format("PlaneContent::{}: tile ti({}) fi({}) lies outside the plane {}", caller, ti, fi, range.to_string()));
    }
    return *rect;
}

void PlaneContent::clear_tile(std::int64_t ti, std::int64_t fi) {
    ++revision;
    spectrum(tile_rect(ti, fi, "clear_tile")).setTo(cv::Scalar(0));
}

void PlaneContent::set_tms_data(const fb::SpectrogramTile& tile) {
    logger_->trace("set_tms_data");
    // Raised ahead of the work because a failure can come late: a bad mask image throws after the
    // new spectrum is already written.
    ++revision;
    const float scale = tile.scale();
    const float offset = tile.offset();
    // Must pass before the divisions by scale below.
    if (!usable_pixel_mapping(scale, offset)) {
        throw std::runtime_error(
            fmt::format("PlaneContent::set_tms_data: tile has no usable power mapping: scale {} offset {}", scale, offset));
    }
    const cv::Rect rect = tile_rect(tile.ti(), tile.fi(), "set_tms_data");

    decode_plane(tile.peakImage(), tile_size_, "spectrum", scratch_);
    // Stored pixels are power * scale + offset, and this is the inverse. With scale 2 and offset
    // 10, alpha is 0.5 and beta -5, so pixel 50 gives power 20.
    const double alpha = 1.0 / static_cast<double>(scale);
    const float beta = -offset / scale;
    // A header onto the plane's own pixels. Size and type match the converted tile, so convertTo
    // writes in place; a mismatch would make it allocate a separate matrix and leave the plane
    // unchanged.
    cv::Mat spectrum_rect = spectrum(rect);
    scratch_.convertTo(spectrum_rect, CV_32F, alpha, beta);

    // Reuses scratch_, so the spectrum has to be converted before this decode overwrites it.
    decode_plane(tile.maskImage(), tile_size_, "mask", scratch_);
    cv::Mat mask_rect = mask(rect);
    scratch_.copyTo(mask_rect);
}

}  // namespace telmora
