#pragma once
// What a raw-data run over a region needs in memory, estimated before it starts: the
// tile-factor estimate (the region's tile pixels times a factor for the audio stretch,
// 16 bytes a pixel, five times over) bounded by what the run can actually hold: the IQ
// samples of the tiles under the region in both planes of the plane buffer, their
// extraction, and the audio made of them.

#include <cstdint>

namespace telmora {

struct RawDataMemory {
    std::int64_t tiles = 0;      // IQ tiles under the region, summed over its channels
    std::int64_t tile_width = 0;   // samples of a tile along frequency
    std::int64_t tile_height = 0;  // samples of a tile along time
    double audio_seconds = 0.0;    // the region played with its band stretched onto the audible range
    double audible_span_hz = 0.0;  // width of the audible range
};

// The tile-factor estimate, in GB of 2^30 bytes.
double tile_factor_memory_gb(const RawDataMemory& run);
// The bytes the run holds at most, in GB of 2^30 bytes.
double held_samples_memory_gb(const RawDataMemory& run);
// The smaller of the two: the memory the run is checked against.
double raw_data_memory_gb(const RawDataMemory& run);

}  // namespace telmora
