#pragma once
// Reading a whole small collection file (details, checkpoint) with the warnings its readers share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace telmora {

// The file's bytes, or nullopt after a warning naming the path: "Failed to open {} for
// reading", "Failed to get size of {}", "File {} is empty" or "Failed to read entire file
// {}: {} vs {} bytes".
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path, spdlog::logger& logger);

}  // namespace telmora
