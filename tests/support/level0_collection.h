#pragma once
// A tiny merged level-0 spectrogram collection on disk, as stage 2 leaves it in the
// preparation folder: one data file, the metadata file and the enciphered collection
// details, with deterministic tile contents that tests can recompute.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "common/storage/tmc_metadata.h"

namespace telmora::test {

struct Level0TileKey {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
};

// Power pixel, mask and decibel mapping of level-0 tile (ti, fi) at row r, column c.
std::uint8_t level0_power_pixel(std::int64_t ti, std::int64_t fi, int r, int c);
std::uint8_t level0_mask_pixel(std::int64_t ti, std::int64_t fi, int r, int c);
float level0_scale(std::int64_t ti, std::int64_t fi);
float level0_offset(std::int64_t ti, std::int64_t fi);

// Every (ti, fi) with ti in [ti0, ti0 + nt) and fi in [fi0, fi0 + nf).
std::vector<Level0TileKey> level0_grid(std::int64_t ti0, std::int64_t nt, std::int64_t fi0, std::int64_t nf);

// Writes the tiles (in the given order) into prepDir and returns the collection record,
// whose tmmHash is the metadata file's hash and whose key and IV encipher its details file.
std::shared_ptr<TMCMetadata> write_level0_collection(const std::filesystem::path& prepDir,
                                                     const std::vector<Level0TileKey>& tiles, TileSize tileSize);

}  // namespace telmora::test
