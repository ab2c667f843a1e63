#pragma once

#include <filesystem>
#include <vector>

#include "common/storage/tmc_metadata.h"

namespace telmora {

// Reads every block header of the raw files, in order, and appends one front-end setting per
// file to the record (its time and frequency extent and the channels of its first block); the
// record's time and frequency bounds become the extent of all files.
void scan_front_end_settings(TMCMetadata& record, const std::vector<std::filesystem::path>& files);

}  // namespace telmora
