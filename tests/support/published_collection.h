#pragma once
// A small finished collection as an HTTP server or a local data directory publishes
// it: clear collection details (.tmc), uuid file, tile index (.tmm) with one data
// file of spectrogram tiles and, optionally, an IQ tile index (.iqm) with its data file.
// Tile bytes are pseudo-random from a seed, so collections of different seeds differ.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"

namespace telmora::test {

struct PublishedCollection {
    std::string basename;
    std::string uuid;
    std::string central_hash;  // BLAKE3 hex of the .tmc file, as the collections table records it
    std::shared_ptr<TMCMetadata> record;
    std::vector<std::shared_ptr<TelMetadatum>> tiles;   // in data-file order
    std::vector<std::shared_ptr<IQMetadatum>> iq_tiles;  // empty without IQ data

    std::filesystem::path file(const std::filesystem::path& dir, const std::string& suffix) const {
        return dir / (basename + suffix);
    }
};

// Writes <basename>.tmc, .uuid, .tmm, -0.tms (and .iqm, -0.iqs with IQ data) into dir.
PublishedCollection publish_collection(const std::filesystem::path& dir, std::uint32_t seed, int tile_count,
                                       bool with_iq);

// Tile bytes of entry `index` of a collection published with `seed`.
std::vector<std::uint8_t> published_tile_bytes(std::uint32_t seed, int index);

}  // namespace telmora::test
