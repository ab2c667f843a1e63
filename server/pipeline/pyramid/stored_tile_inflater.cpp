/*
 * Turns a stored tile back into linear power planes and a coverage mask. read() fetches the bytes
 * and checks them against the record; decode() then parses those bytes without repeating the
 * checks, so it must be given what read() returned. Scratch pixels and the last uniform mask are
 * kept per thread, which lets threads share one inflater without a lock.
 */
#include "server/pipeline/pyramid/stored_tile_inflater.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"

namespace telmora {

namespace {

// Tile planes are decoded by the fast grayscale path; any other PNG by the general decoder.
void decode_plane(const flatbuffers::Vector<std::uint8_t>* bytes, int rows, int cols, const std::string& what,
                  cv::Mat& pixels) {
    decode_png_into(bytes, CV_8UC1, rows, cols, what, pixels);
}

// A missing plane never counts as equal, even to another missing one. Sizes are compared first
// because std::equal reads as many bytes from b as a has.
bool same_bytes(const flatbuffers::Vector<std::uint8_t>* a, const flatbuffers::Vector<std::uint8_t>* b) {
    return a != nullptr && b != nullptr && a->size() == b->size() && std::equal(a->begin(), a->end(), b->begin());
}

}  // namespace

StoredTileInflater::StoredTileInflater(const StoredTileReader& reader, int rows, int cols)
    : reader_(reader), rows_(rows), cols_(cols) {}

void StoredTileInflater::read(const TelMetadatum& record, std::vector<std::uint8_t>& bytes) const {
    reader_.read(record, bytes);
    // GetRoot starts by reading an offset of this size, so a shorter buffer would be read past its
    // end.
    if (bytes.size() < sizeof(flatbuffers::uoffset_t)) {
        throw std::runtime_error(fmt::format("Stored tile {} is too short to hold a tile", record.to_string()));
    }
    const auto* tile = flatbuffers::GetRoot<fb::SpectrogramTile>(bytes.data());
    // The digest only ties the bytes to the record's hash; these checks catch a record whose keys
    // name a different tile.
    if (tile->ti() != record.ti) throw std::runtime_error("Wrong tile time");
    if (tile->fi() != record.fi) throw std::runtime_error("Wrong tile freq");
    if (tile->tz() != record.tz) throw std::runtime_error("Wrong tile time zoom");
    if (tile->fz() != record.fz) throw std::runtime_error("Wrong tile freq zoom");
}

void StoredTileInflater::decode(const std::vector<std::uint8_t>& bytes, const TelMetadatum& record,
                                InflatedTMS& inflated) const {
    const auto* tile = flatbuffers::GetRoot<fb::SpectrogramTile>(bytes.data());
    inflated.scale = tile->scale();
    inflated.offset = tile->offset();
    const int rows = rows_;
    const int cols = cols_;
    thread_local cv::Mat pixels;
    decode_plane(tile->meanImage(), rows, cols, "mean plane of " + record.key_string(), pixels);
    // Level-0 tiles store one picture in both planes.
    if (same_bytes(tile->meanImage(), tile->peakImage())) {
        inflate_power(pixels, inflated.scale, inflated.offset, inflated.mean, inflated.peak);
    } else {
        // The mean has to be inflated before the peak is decoded, as both use the same pixel
        // buffer.
        inflate_power(pixels, inflated.scale, inflated.offset, inflated.mean);
        decode_plane(tile->peakImage(), rows, cols, "peak plane of " + record.key_string(), pixels);
        inflate_power(pixels, inflated.scale, inflated.offset, inflated.peak);
    }

    // Masks are mostly one value throughout (full coverage), stored as the same bytes.
    struct UniformMask {
        std::vector<std::uint8_t> png;
        std::uint8_t value = 0;
        int rows = 0;
        int cols = 0;
    };
    // Shared by all inflaters on the thread, hence rows and cols are part of the match. An empty
    // png means nothing has been remembered yet.
    thread_local UniformMask lastUniform;
    const flatbuffers::Vector<std::uint8_t>* mask = tile->maskImage();
    if (mask != nullptr && !lastUniform.png.empty() && lastUniform.rows == rows && lastUniform.cols == cols &&
        mask->size() == lastUniform.png.size() && std::equal(mask->begin(), mask->end(), lastUniform.png.begin())) {
        inflated.mask.create(rows, cols, CV_8UC1);
        inflated.mask.setTo(lastUniform.value);
        return;
    }
    decode_plane(mask, rows, cols, "mask plane of " + record.key_string(), inflated.mask);
    std::uint8_t value = 0;
    // The PNG bytes are copied because `mask` points into the caller's buffer. A mask with mixed
    // values leaves the remembered one in place.
    if (is_uniform(inflated.mask, value)) lastUniform = {{mask->begin(), mask->end()}, value, rows, cols};
}

}  // namespace telmora
