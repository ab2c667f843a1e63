#pragma once
// A finalized collection of real spectrogram tiles in a public folder (clear collection
// details, uuid file, ordered tile index, data files) with the pyramid the stage-3
// builder makes, for tests that assemble pictures from what a backend reads. Level-0 tile (a, c), time row a and
// frequency column c of the grid, holds (columns * a + c) * 5 dB (or another step per
// cell), 10 dB more on its diagonal (pixel row equal to pixel column). The pyramid
// builder works in linear power, so the largest value is held to kMaxSpectrogramCollectionDb.
// Optional noise adds a fixed pseudo-random 0 to noise_db dB to every pixel. The record's
// extent is exactly the tile grid and its power range the data's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/storage/tmc_metadata.h"

namespace telmora::test {

struct SpectrogramCollection {
    std::shared_ptr<TMCMetadata> record;
    std::string basename;
};

// First tile indices of the grid: tiles of 1 s from 1.7e9 s and of 1 MHz from 1.4 GHz.
inline constexpr std::int64_t kFirstTimeIndex = 1700000000;
inline constexpr std::int64_t kFirstFreqIndex = 1400;

// The power of pixel (row, col) of grid tile (a, c) in a grid of `columns` tile columns.
double spectrogram_collection_db(int columns, std::int64_t a, std::int64_t c, int row, int col,
                                 double db_per_cell = 5.0);

// Highest power a collection may hold: the pyramid builder adds two linear powers in
// single precision, which overflows above 382 dB (an 8x8 grid at 5 dB per cell reaches 325 dB).
inline constexpr double kMaxSpectrogramCollectionDb = 350.0;

struct SpectrogramCollectionOptions {
    double db_per_cell = 5.0;
    double noise_db = 0.0;
    // Level-0 tiles (time row, frequency column) kept in the index whose stored bytes are
    // overwritten after the pyramid is built, so that no reader can use them.
    std::vector<std::pair<int, int>> spoiled_tiles;
};

// The fixed noise added to pixel (row, col) of grid tile (a, c), from 0 to noise_db dB.
double spectrogram_collection_noise(std::int64_t a, std::int64_t c, int row, int col, double noise_db);

// Throws std::invalid_argument for an empty grid, a tile side outside 16-4096, a spoiled
// tile outside the grid or data above kMaxSpectrogramCollectionDb.
SpectrogramCollection write_spectrogram_collection(const std::filesystem::path& public_dir, int rows, int columns,
                                                   int tile_side, const SpectrogramCollectionOptions& options);
SpectrogramCollection write_spectrogram_collection(const std::filesystem::path& public_dir, int rows, int columns,
                                                   int tile_side, double db_per_cell = 5.0);

}  // namespace telmora::test
