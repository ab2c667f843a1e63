#include "client/portal/raw_data_memory.h"

#include <algorithm>
#include <cmath>

namespace telmora {

namespace {

constexpr double kBytesPerGB = 1073741824.0;
constexpr double kAudioRate = 48000.0;
// Two polarisations of complex float samples.
constexpr double kSampleBytes = 16.0;
// Each plane of the double buffer holds the samples and a one-byte mask per pixel; the
// extraction cuts the samples once more and transforms them in a copy.
constexpr double kPlaneBytesPerPixel = 2.0 * (kSampleBytes + 1.0) + 2.0 * kSampleBytes;
// Stereo float audio, with the resampler's working copies.
constexpr double kAudioBytesPerSecond = kAudioRate * 2.0 * sizeof(float) * 3.5;

double tile_pixels(const RawDataMemory& run) {
    return static_cast<double>(std::max<std::int64_t>(run.tiles, 0)) *
           static_cast<double>(std::max<std::int64_t>(run.tile_width, 0)) *
           static_cast<double>(std::max<std::int64_t>(run.tile_height, 0));
}

}  // namespace

double tile_factor_memory_gb(const RawDataMemory& run) {
    const double factor = kAudioRate / run.audible_span_hz * 3.5 + 2.25;
    return factor * tile_pixels(run) * kSampleBytes / kBytesPerGB * 5.0;
}

double held_samples_memory_gb(const RawDataMemory& run) {
    const double audio = std::isfinite(run.audio_seconds) ? std::max(run.audio_seconds, 0.0) : 0.0;
    return (tile_pixels(run) * kPlaneBytesPerPixel + audio * kAudioBytesPerSecond) / kBytesPerGB;
}

double raw_data_memory_gb(const RawDataMemory& run) {
    if (run.tiles <= 0) return 0.0;
    const double held = held_samples_memory_gb(run);
    const double factor = tile_factor_memory_gb(run);
    return std::isfinite(factor) ? std::min(factor, held) : held;
}

}  // namespace telmora
