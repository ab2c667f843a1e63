#pragma once
// A finished collection made by the engine's own stages from synthetic raw recordings
// holding one tone (and, when asked, noise, drifting carriers, bursts and gaps): the raw
// files are tiled (stage 1), merged (stage 2) and built into a pyramid (stage 3) in a
// preparation folder, then the collection's files are laid out in a public folder as a
// finished collection (clear details, uuid, indexes, data), with IQ tiles unless switched off.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/storage/tmc_metadata.h"
#include "tests/support/synthetic_guppi.h"

namespace telmora::test {

struct EngineIQCollectionSpec {
    std::uint64_t files = 1;
    double seconds_per_file = 4.0;
    std::uint64_t channels = 4;
    double channel_rate_hz = 65536.0;
    std::uint64_t tone_channel = 1;
    double tone_offset_hz = 1000.0;  // above the tone channel's centre, a whole number of Hz
    double tone_amplitude = 40.0;
    std::string description = "M31";
    bool with_tone = true;
    bool enable_iq = true;
    int tile_side = 1024;  // pixels; a pixel is one FFT bin by one FFT row
    double noise_rms = 0.0;  // on every sample the tone does not set
    std::vector<SyntheticDrift> drifts;
    std::vector<SyntheticBurst> bursts;
    // Missing samples before a block (counted over all files, four blocks a second).
    std::map<std::uint64_t, std::uint64_t> gaps_before_block;
};

struct EngineIQCollection {
    std::shared_ptr<TMCMetadata> record;
    std::string basename;
    double start_seconds = 0.0;     // Unix time of the first sample
    double tone_channel_centre_hz = 0.0;
};

// Writes raw files into work/raw, stages into work/prep and the finished collection into
// public_dir. Throws std::runtime_error when a stage fails.
EngineIQCollection write_engine_iq_collection(const std::filesystem::path& work, const std::filesystem::path& public_dir,
                                              const EngineIQCollectionSpec& spec);

}  // namespace telmora::test
