/*
 * Builds, verifies and decodes IQ tile buffers, and maps complex samples to pixels and back. A
 * reader calls verified_iq_tile first and passes the resulting table to decode_iq_images; the
 * range functions then place the tile in time and frequency from its origin and indexes.
 */
#include "common/storage/iq_tile_table.h"

#include <cmath>

#include "common/storage/tile_image.h"

namespace telmora {

namespace {

std::uint8_t rounded_pixel(double value) {
    const double pixel = std::round(value);
    // Written as a negated comparison so that NaN also becomes 0; converting NaN or an
    // out-of-range double to an integer is undefined.
    if (!(pixel > 0.0)) return 0;
    if (pixel > 255.0) return 255;
    return static_cast<std::uint8_t>(pixel);
}

}  // namespace

void finish_iq_tile(flatbuffers::FlatBufferBuilder& builder, const IQTileContent& content) {
    builder.Clear();
    // Both image vectors must be complete before the table is started, because FlatBuffers does
    // not allow nested construction.
    const auto iq = png_bytes_vector(builder, content.iqPng);
    const auto mask = png_bytes_vector(builder, content.maskPng);
    const auto tile = fb::CreateIQSampleTile(builder, 0, content.ti, content.fi, content.fes, content.ci,
                                             &content.origin, content.scale, content.offset, iq, mask);
    builder.Finish(tile);
}

const fb::IQSampleTile* verified_iq_tile(const std::uint8_t* data, std::size_t size) {
    // The verifier checks the offsets against `size` before any field is read through them.
    flatbuffers::Verifier verifier(data, size);
    if (!fb::VerifyIQSampleTileBuffer(verifier)) return nullptr;
    return fb::GetIQSampleTile(data);
}

IQTileImages decode_iq_images(const fb::IQSampleTile& tile, const TileSize& size) {
    return {decode_png(tile.iqImage(), CV_8UC4, size.height, size.width, "IQ image"),
            decode_png(tile.maskImage(), CV_8UC1, size.height, size.width, "mask image")};
}

std::uint8_t log_magnitude_to_pixel(double log_magnitude, float scale, float offset) {
    return rounded_pixel(log_magnitude * scale + offset);
}

// Phase 1.0 gives 40.58, stored as 41, which reads back as about 1.010.
std::uint8_t phase_to_pixel(double phase) { return rounded_pixel(phase * kPhaseToPixel); }

std::complex<float> pixels_to_complex(std::uint8_t magnitude_pixel, std::uint8_t phase_pixel, float scale,
                                      float offset) {
    // Undoes the linear mapping, then the logarithm: with scale 10 and offset 100, pixel 100 gives
    // exp(0) = 1.
    const double magnitude = std::exp((magnitude_pixel - static_cast<double>(offset)) / scale);
    const double phase = phase_pixel * kPixelToPhase;
    return {static_cast<float>(magnitude * std::cos(phase)), static_cast<float>(magnitude * std::sin(phase))};
}

// With origin 1000 s plus 0.25 s, ti 3 and gridSec 0.5, start is 1.75 and the range 1001.75 to
// 1002.25.
Range iq_tile_time_range(const fb::IQTileOrigin& origin, std::int64_t ti, double gridSec) {
    // Whole seconds and fraction are added separately so large epochs keep their precision.
    const double start = static_cast<double>(ti) * gridSec + origin.originFrac();
    return {static_cast<double>(origin.originSec()) + start, static_cast<double>(origin.originSec()) + start + gridSec};
}

Range iq_tile_freq_range(const fb::IQTileOrigin& origin, std::int64_t fi, double gridHz) {
    // The upper edge uses the same expression as the next tile's lower edge, so neighbours meet
    // exactly.
    return {origin.channelLowHz() + static_cast<double>(fi) * gridHz,
            origin.channelLowHz() + static_cast<double>(fi + 1) * gridHz};
}

}  // namespace telmora
