#pragma once
// C++ side of the IQ tile table: building a tile buffer, verifying and decoding it, and the
// pixel mapping of its log magnitudes and phases.

#include <complex>
#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>

#include "common/storage/tile_image.h"
#include "common/storage/tmc_metadata.h"
#include "iq_tile_generated.h"

namespace telmora {

// Phase in radians (0 <= phase < 2 pi) to an 8-bit pixel and back.
inline constexpr double kPhaseToPixel = 40.58451048843331;
inline constexpr double kPixelToPhase = 0.024639942381096416;
// Added to magnitudes before the logarithm so that zero stays finite.
inline constexpr double kMagnitudeFloor = 1e-10;

struct IQTileContent {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t fes = 0;
    std::int64_t ci = 0;
    fb::IQTileOrigin origin;  // reference time of the time grid and the channel's lower edge
    float scale = 0.0f;
    float offset = 0.0f;
    const std::vector<std::uint8_t>* iqPng = nullptr;  // four channels
    const std::vector<std::uint8_t>* maskPng = nullptr;
};

// Clears the builder and finishes it (no identifier, no size prefix) with one tile.
void finish_iq_tile(flatbuffers::FlatBufferBuilder& builder, const IQTileContent& content);

// Root of a tile buffer after the verifier; null when the bytes are not a tile.
const fb::IQSampleTile* verified_iq_tile(const std::uint8_t* data, std::size_t size);

struct IQTileImages {
    cv::Mat iq;    // CV_8UC4: log magnitude pol 0, pol 1, phase pol 0, pol 1
    cv::Mat mask;  // CV_8UC1
};

// Throws std::runtime_error when an image is missing or not of the expected type and size.
IQTileImages decode_iq_images(const fb::IQSampleTile& tile, const TileSize& size);

// Pixels of one complex value, rounded and clamped to 0..255.
std::uint8_t log_magnitude_to_pixel(double log_magnitude, float scale, float offset);
std::uint8_t phase_to_pixel(double phase);
// The complex value a magnitude pixel and a phase pixel stand for.
std::complex<float> pixels_to_complex(std::uint8_t magnitude_pixel, std::uint8_t phase_pixel, float scale,
                                      float offset);

// Time (s) and frequency (Hz) covered by an IQ tile: counted from its origin.
Range iq_tile_time_range(const fb::IQTileOrigin& origin, std::int64_t ti, double gridSec);
Range iq_tile_freq_range(const fb::IQTileOrigin& origin, std::int64_t fi, double gridHz);

}  // namespace telmora
