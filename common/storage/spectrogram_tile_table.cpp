/*
 * Packs a tile's three PNG planes, keys and pixel mapping into one flatbuffer and reads them back.
 * Bytes go through verified_spectrogram_tile before decode_spectrogram_planes, which takes the
 * table's fields as they stand. The range functions place a tile from its keys and the grid step
 * alone.
 */
#include "common/storage/spectrogram_tile_table.h"

#include <cmath>

#include "common/storage/tile_image.h"

namespace telmora {

void finish_spectrogram_tile(flatbuffers::FlatBufferBuilder& builder, const SpectrogramTileContent& content) {
    builder.Clear();
    // Nested vectors must be complete before the table is started, as a flatbuffer cannot build
    // one object inside another.
    const auto mean = png_bytes_vector(builder, content.meanPng);
    const auto peak = png_bytes_vector(builder, content.peakPng);
    const auto mask = png_bytes_vector(builder, content.maskPng);
    const auto tile = fb::CreateSpectrogramTile(builder, 0, content.ti, content.fi,
                                                static_cast<std::int32_t>(content.tz),
                                                static_cast<std::int32_t>(content.fz), content.scale,
                                                content.offset, mean, peak, mask);
    builder.Finish(tile);
}

const fb::SpectrogramTile* verified_spectrogram_tile(const std::uint8_t* data, std::size_t size) {
    flatbuffers::Verifier verifier(data, size);
    if (!fb::VerifySpectrogramTileBuffer(verifier)) return nullptr;
    return fb::GetSpectrogramTile(data);
}

SpectrogramTilePlanes decode_spectrogram_planes(const fb::SpectrogramTile& tile, const TileSize& size) {
    return {decode_png(tile.meanImage(), CV_8UC1, size.height, size.width, "mean image"),
            decode_png(tile.peakImage(), CV_8UC1, size.height, size.width, "peak image"),
            decode_png(tile.maskImage(), CV_8UC1, size.height, size.width, "mask image")};
}

PowerMapping power_mapping_for_range(double min_db, double max_db) {
    const float scale = static_cast<float>(255.0 / (max_db - min_db));
    // The offset uses the already rounded float scale, the one later applied to pixels. For -100
    // to 0 dB the scale is 2.55 and the offset 255, so -40 dB becomes 153.
    return {scale, static_cast<float>(-min_db * static_cast<double>(scale))};
}

std::uint8_t db_to_pixel(double db, float scale, float offset) {
    const double pixel = std::round(db * scale + offset);
    // Negated so that NaN also gives 0 instead of reaching the cast.
    if (!(pixel > 0.0)) return 0;
    if (pixel > 255.0) return 255;
    return static_cast<std::uint8_t>(pixel);
}

Range spectrogram_tile_time_range(std::int64_t ti, std::int64_t tz, double gridSec) {
    // Each zoom step doubles the span: a 0.5 s grid at tz 3 gives 4 s, so ti 2 covers 8 to 12 s.
    const double span = std::ldexp(gridSec, static_cast<int>(tz));
    return {static_cast<double>(ti) * span, static_cast<double>(ti + 1) * span};
}

Range spectrogram_tile_freq_range(std::int64_t fi, std::int64_t fz, double gridHz) {
    const double span = std::ldexp(gridHz, static_cast<int>(fz));
    return {static_cast<double>(fi) * span, static_cast<double>(fi + 1) * span};
}

}  // namespace telmora
