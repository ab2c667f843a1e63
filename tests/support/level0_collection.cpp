/*
 * Computes tile pixels and decibel mappings from the tile key alone, then writes a collection
 * built from them, so a test can recompute any expected value without reading the files. For each
 * tile the writer encodes the planes, appends the finished buffer to the data file and appends a
 * record with its position and digest to the metadata file. Only after both files are closed is
 * the metadata hashed and the details file written.
 */
#include "tests/support/level0_collection.h"

#include <cstdio>
#include <stdexcept>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>

#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tile_image.h"
#include "tests/support/test_loggers.h"

namespace telmora::test {

// The sum wraps at 256: tile (1, 2) at row 3, column 4 gives 37 + 22 + 15 + 12 = 86, while tile
// (7, 0) at its first pixel gives 259, stored as 3.
std::uint8_t level0_power_pixel(std::int64_t ti, std::int64_t fi, int r, int c) {
    return static_cast<std::uint8_t>((ti * 37 + fi * 11 + r * 5 + c * 3) % 256);
}

// Zeros lie on every seventh anti-diagonal, shifted by the key: tile (0, 0) has them where r + c
// is 0, 7, 14 and so on.
std::uint8_t level0_mask_pixel(std::int64_t ti, std::int64_t fi, int r, int c) {
    return (r + c + ti + fi) % 7 == 0 ? 0 : 255;
}

// Spreads the range lo to hi over 255 pixel steps. Tile (0, 0) runs from -10 to 50, so its scale
// is 255 / 60 = 4.25; hi stays above lo for every key, so the divisor is never zero.
float level0_scale(std::int64_t ti, std::int64_t fi) {
    const double lo = -10.0 + static_cast<double>(ti % 5);
    const double hi = 50.0 + 2.0 * static_cast<double>(fi % 7);
    return static_cast<float>(255.0 / (hi - lo));
}

// Must use the same lo as level0_scale, so that lo * scale + offset is 0 and hi * scale + offset
// is 255. Tile (0, 0) gets 10 * 4.25 = 42.5.
float level0_offset(std::int64_t ti, std::int64_t fi) {
    const double lo = -10.0 + static_cast<double>(ti % 5);
    return static_cast<float>(-lo * static_cast<double>(level0_scale(ti, fi)));
}

// fi runs fastest: level0_grid(0, 2, 5, 2) gives (0,5), (0,6), (1,5), (1,6). A zero count gives an
// empty list.
std::vector<Level0TileKey> level0_grid(std::int64_t ti0, std::int64_t nt, std::int64_t fi0, std::int64_t nf) {
    std::vector<Level0TileKey> keys;
    for (std::int64_t ti = ti0; ti < ti0 + nt; ++ti) {
        for (std::int64_t fi = fi0; fi < fi0 + nf; ++fi) keys.push_back({ti, fi});
    }
    return keys;
}

std::shared_ptr<TMCMetadata> write_level0_collection(const std::filesystem::path& prepDir,
                                                     const std::vector<Level0TileKey>& tiles, TileSize tileSize) {
    // Comes first because spdlog::get below returns null for a name that is not registered.
    register_test_loggers();
    auto metadata = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{IQFile("synthetic.raw", "0123456789abcdef0123456789abcdef")}, false, false, false, 0,
        1024, 0, tileSize, 1000.0, 1.0);
    metadata->uuid = generate_uuid();
    for (std::size_t i = 0; i < metadata->encryption_key.size(); ++i) metadata->encryption_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < metadata->encryption_iv.size(); ++i) metadata->encryption_iv[i] = static_cast<std::uint8_t>(i * 3 + 2);

    const std::string dir = prepDir.string();
    const std::string dataPath = tms_path_mkdirs(dir, metadata->basename, 0, false);
    const std::string metaPath = tmm_path_mkdirs(dir, metadata->basename, false);
    std::FILE* data = std::fopen(dataPath.c_str(), "wb");
    std::FILE* meta = std::fopen(metaPath.c_str(), "wb");
    if (data == nullptr || meta == nullptr) throw std::runtime_error("Cannot create the level-0 test collection");

    // Start of the next tile in the data file. Tiles of 500 and 300 bytes get starts 0 and 500.
    std::uint64_t position = 0;
    for (const auto& key : tiles) {
        cv::Mat power(tileSize.height, tileSize.width, CV_8UC1);
        cv::Mat mask(tileSize.height, tileSize.width, CV_8UC1);
        for (int r = 0; r < tileSize.height; ++r) {
            for (int c = 0; c < tileSize.width; ++c) {
                power.at<std::uint8_t>(r, c) = level0_power_pixel(key.ti, key.fi, r, c);
                mask.at<std::uint8_t>(r, c) = level0_mask_pixel(key.ti, key.fi, r, c);
            }
        }
        const std::vector<std::uint8_t> powerPng = encode_png(power);
        const std::vector<std::uint8_t> maskPng = encode_png(mask);
        flatbuffers::FlatBufferBuilder builder(kTileBuilderInitialBytes);
        // The same PNG is passed for both power planes, so a test expects equal pixels in them.
        finish_spectrogram_tile(builder, SpectrogramTileContent{key.ti, key.fi, 0, 0, level0_scale(key.ti, key.fi),
                                                                level0_offset(key.ti, key.fi), &powerPng, &powerPng,
                                                                &maskPng});
        Bytes32 digest{};
        // The digest covers exactly the bytes written to the data file, which readers can hash
        // again from the record's start and size.
        blake3_hash(builder.GetBufferPointer(), builder.GetSize(), digest);
        std::fwrite(builder.GetBufferPointer(), 1, builder.GetSize(), data);
        const TelMetadatum record(key.ti, key.fi, 0, 0, position, builder.GetSize(), 0, digest);
        MetadatumRecord bytes{};
        record.serialize(bytes);
        std::fwrite(bytes.data(), 1, bytes.size(), meta);
        position += builder.GetSize();
    }
    // Closing flushes the buffered records; hashing metaPath before this could miss the last of
    // them.
    std::fclose(data);
    std::fclose(meta);

    // Set before the details are written, so that the file on disk carries the hash too.
    metadata->tmmHash = blake3_file_hex(metaPath);
    if (!write_collection_details(dir, metadata, spdlog::get("Stage2"), true)) {
        throw std::runtime_error("Cannot write the details file of the level-0 test collection");
    }
    return metadata;
}

}  // namespace telmora::test
