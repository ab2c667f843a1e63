#pragma once
// Level-0 spectrogram tiles of a loaded collection, read through its backend client with
// the checks the tile assembler makes: the client's digest check, the FlatBuffers
// verifier, the stored keys against the index, PNG planes of the tile size and a usable
// decibel mapping. Safe to call from several threads at once.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "client/backends/base_backend_client.h"

namespace telmora {

struct Level0Tile {
    cv::Mat mean;  // CV_8UC1 power pixels
    // CV_8UC1 coverage, 255 where the pixel holds whole data; empty when every pixel does
    // (most tiles), which halves what a decoded tile holds.
    cv::Mat mask;
    // Linear power of each pixel value through the tile's decibel mapping.
    std::array<float, 256> power{};
};

class Level0TileSource {
public:
    // Throws std::out_of_range when the collection is not loaded in the client.
    Level0TileSource(std::shared_ptr<BaseBackendClient> backend, const std::string& collection_id);

    // The tile, or null when the index has none there (no data: every pixel masked).
    // Throws std::runtime_error naming the tile when it is indexed but cannot be used.
    std::shared_ptr<const Level0Tile> load(std::int64_t ti, std::int64_t fi) const;

private:
    std::shared_ptr<BaseBackendClient> backend_;
    std::string collection_id_;
    std::shared_ptr<TelCollection> collection_;
    std::shared_ptr<TelMetadatumSet> index_;
};

}  // namespace telmora
