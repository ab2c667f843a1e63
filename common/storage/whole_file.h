#pragma once
// Reading a whole small collection file (details, checkpoint) with the warnings its readers share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/regular_file.h"

namespace telmora {

// Largest file these readers take: a collection file is one buffer below 2 GiB.
inline constexpr std::uint64_t kMaxWholeFileBytes = 0x7fffffff;

// The file's bytes, or nullopt after a warning naming the path: "Failed to open {} for
// reading", "Failed to get size of {}" (also for a directory), "File {} is empty", "File {}
// is too large: {} bytes" or "Failed to read entire file {}: {} vs {} bytes". A named pipe,
// socket or device at the path is not waited on: NotARegularFile is thrown for it.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path, spdlog::logger& logger);

}  // namespace telmora
