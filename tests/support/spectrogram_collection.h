#pragma once
// A finalized collection of real spectrogram tiles in a public folder (clear collection
// details, uuid file, ordered tile index, data files) with the pyramid the stage-3
// builder makes, for tests that assemble pictures from what a backend reads. Level-0 tile (a, c), time row a and
// frequency column c of the grid, holds (columns * a + c) * 5 dB (or another step per
// cell), 10 dB more on its diagonal (pixel row equal to pixel column). The pyramid
// builder works in linear power, so keep the largest value well below 380 dB. The record's extent is exactly the
// tile grid and its power range the data's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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

SpectrogramCollection write_spectrogram_collection(const std::filesystem::path& public_dir, int rows, int columns,
                                                   int tile_side, double db_per_cell = 5.0);

}  // namespace telmora::test
