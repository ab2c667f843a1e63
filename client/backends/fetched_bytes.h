#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "common/storage/hashing.h"

namespace telmora {

// Overwrites rejected bytes before they are released, then empties the buffer.
void wipe(std::vector<std::uint8_t>& bytes);
void wipe(std::string& text);

// True when the fetched tile bytes have the recorded digest; otherwise the mismatch is logged
// (the tile's keys only at debug level) and the bytes are wiped.
bool tile_hash_matches(std::vector<std::uint8_t>& bytes, const Bytes32& expected, spdlog::logger& logger,
                       std::string_view call, const std::string& collection_id, const std::string& key_text);

}  // namespace telmora
