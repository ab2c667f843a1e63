#pragma once
// C++ side of the spectrogram tile table: building a tile buffer, reading its planes back,
// the decibel mapping of its 8-bit power planes and where a tile lies.

#include <cmath>
#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>

#include "common/storage/tile_image.h"
#include "common/storage/tmc_metadata.h"
#include "spectrogram_tile_generated.h"

namespace telmora {

inline constexpr std::size_t kTileBuilderInitialBytes = 1024;

struct SpectrogramTileContent {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t tz = 0;  // stored narrowed to 32 bits
    std::int64_t fz = 0;
    float scale = 0.0f;
    float offset = 0.0f;
    const std::vector<std::uint8_t>* meanPng = nullptr;
    const std::vector<std::uint8_t>* peakPng = nullptr;
    const std::vector<std::uint8_t>* maskPng = nullptr;
};

// Clears the builder and finishes it (no identifier, no size prefix) with one tile; the
// tile's bytes are then builder.GetBufferPointer() / GetSize().
void finish_spectrogram_tile(flatbuffers::FlatBufferBuilder& builder, const SpectrogramTileContent& content);

// Root of a tile buffer, after the verifier; null when the bytes are not a tile.
const fb::SpectrogramTile* verified_spectrogram_tile(const std::uint8_t* data, std::size_t size);

struct SpectrogramTilePlanes {
    cv::Mat mean;  // CV_8UC1, height x width
    cv::Mat peak;
    cv::Mat mask;
};

// Throws std::runtime_error when a plane is missing or not an 8-bit single-channel image of
// the tile size.
SpectrogramTilePlanes decode_spectrogram_planes(const fb::SpectrogramTile& tile, const TileSize& size);

// The mapping of a power range [min, max] (max > min) onto 0..255: pixel = dB * scale + offset.
// A tile without such a range stores every power pixel as 128 with scale 1 and offset 0.
struct PowerMapping {
    float scale = 1.0f;
    float offset = 0.0f;
};
PowerMapping power_mapping_for_range(double min_db, double max_db);
inline double pixel_to_db(double pixel, float scale, float offset) { return (pixel - offset) / scale; }
// Whether a stored scale and offset map pixels back to decibels at all: any other pair
// comes from a damaged tile.
inline bool usable_pixel_mapping(float scale, float offset) {
    return std::isfinite(scale) && scale != 0.0f && std::isfinite(offset);
}
// Rounded to the nearest integer and clamped to 0..255.
std::uint8_t db_to_pixel(double db, float scale, float offset);

// Absolute time (s) and frequency (Hz) covered by tile (ti, fi) at zoom (tz, fz).
Range spectrogram_tile_time_range(std::int64_t ti, std::int64_t tz, double gridSec);
Range spectrogram_tile_freq_range(std::int64_t fi, std::int64_t fz, double gridHz);

}  // namespace telmora
