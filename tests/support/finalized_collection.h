#pragma once
// A small collection as the processing program leaves it in a public folder: clear
// collection details (.tmc), uuid file, ordered tile index (.tmm) and data file (-0.tms),
// and with IQ data its .iqm and -0.iqs. Tile bytes are arbitrary but distinct; the tiles'
// keys lie within the record's extent, grid and front-end setting, as a reader checks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"

namespace telmora::test {

struct FinalizedCollection {
    std::shared_ptr<TMCMetadata> record;
    std::string basename;
    std::string uuid;
    std::string tmc_hash;  // BLAKE3 hex of the .tmc file: the central hash
    std::vector<std::shared_ptr<TelMetadatum>> tiles;
    std::vector<std::vector<std::uint8_t>> tile_bytes;
    std::vector<std::shared_ptr<IQMetadatum>> iq_tiles;
    std::vector<std::vector<std::uint8_t>> iq_tile_bytes;
};

// Writes the collection into `public_dir` (made when missing). `variant` makes collections
// of distinct basenames; `tile_count` tiles of `tile_size` bytes each (0: sizes 100, 137, ...).
FinalizedCollection write_finalized_collection(const std::filesystem::path& public_dir, int variant, bool enable_iq,
                                               int tile_count = 4, std::uint64_t tile_size = 0);

}  // namespace telmora::test
