#pragma once
// Stage-1 fragment files written by hand for stage-2 tests: tiles and their index records
// appended to the fragment data and metadata files of a collection, in the order and data
// files a test chooses.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace telmora::test {

// A level-0 spectrogram tile whose power plane is `pixels` with the given mapping to
// decibels, as the bytes stage 1 would store.
std::string level0_tile_bytes(std::int64_t ti, std::int64_t fi, const cv::Mat& pixels, const cv::Mat& mask,
                              float scale, float offset);

class Level0Fragments {
public:
    Level0Fragments(std::string prep, std::string basename);

    // Appends the bytes to fragment data file `file` and their record to the index.
    void addTile(std::int64_t ti, std::int64_t fi, const std::string& bytes, std::uint64_t file = 0);
    void addIQTile(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci, const std::string& bytes,
                   std::uint64_t file = 0);

private:
    std::string prep_;
    std::string basename_;
};

}  // namespace telmora::test
