#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <spdlog/logger.h>

#include "common/storage/tmc_metadata.h"

namespace telmora {

struct FrontEndScanOptions {
    bool swap_iq = false;
    bool invert_channel_order = false;
    // Above 0: every block's sample rate must lie within 0.00001 of it.
    double sample_rate = 0.0;
    // Every block must hold two polarisations.
    bool require_two_polarisations = false;
    // Called before each file is read, with its position in the list.
    std::function<void(std::size_t)> on_file;
    // Receives one debug line per block.
    std::shared_ptr<spdlog::logger> logger;
};

// The extent of one raw file on its own.
struct RawFileExtent {
    Range timeSec;
    Range freqHz;
};

// Reads every block header of the raw files, in order, and appends one front-end setting per
// file to the record (its time and frequency extent and the channels of its first block); the
// record's time and frequency bounds become the extent of all files. Returns each file's own
// extent. Throws GuppiError for a file that cannot be read or holds no block, and
// std::runtime_error for a block that breaks one of the options' rules or whose NBITS,
// NPOL, OBSNCHAN, CHAN_BW, TBIN or BLOCSIZE differ from the first file's first block
// (or its OBSFREQ from its own file's first block), naming the file, key and both values.
std::vector<RawFileExtent> scan_front_end_settings(TMCMetadata& record, const std::vector<std::filesystem::path>& files,
                                                   const FrontEndScanOptions& options = {});

}  // namespace telmora
