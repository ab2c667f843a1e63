#pragma once
// A finished collection with IQ tiles made by the engine's own stages from synthetic raw
// recordings holding one tone: the raw files are tiled (stage 1), merged (stage 2) and
// built into a pyramid (stage 3) in a preparation folder, then the collection's files are
// laid out in a public folder as a finished collection (clear details, uuid, indexes, data).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/storage/tmc_metadata.h"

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
