/*
 * Builds a small collection on disk whose parts agree with one another, with tile contents fixed
 * by the seed. Tiles are generated, hashed and appended to one buffer, and each index entry
 * records where its tile landed. The order matters: writing an index fills its hash in the shared
 * record, the record is serialised after that, and the central hash is taken last, from the
 * serialised bytes.
 */
#include "tests/support/published_collection.h"

#include <stdexcept>

#include <fmt/format.h>
#include <flatbuffers/flatbuffers.h>

#include "common/storage/hashing.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

namespace {

// Lengths differ from tile to tile, so offsets are running sums: tiles 0, 1 and 2 take 300, 337
// and 374 bytes and start at 0, 300 and 637.
std::size_t tile_size(int index) { return 300 + static_cast<std::size_t>(index) * 37; }

std::vector<std::uint8_t> pseudo_random(std::size_t size, std::uint32_t state) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is kept because the low bits of such a generator modulo 2^32 repeat after
        // short periods.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> published_tile_bytes(std::uint32_t seed, int index) {
    return pseudo_random(tile_size(index), seed * 7919u + static_cast<std::uint32_t>(index));
}

PublishedCollection publish_collection(const std::filesystem::path& dir, std::uint32_t seed, int tile_count,
                                       bool with_iq) {
    PublishedCollection published;
    std::vector<IQFile> files{IQFile(fmt::format("blc_{}.0000.raw", seed), fmt::format("{:032x}", seed))};
    published.record = std::make_shared<TMCMetadata>(std::move(files), with_iq, false, false, 0, 1024, 0,
                                                     TileSize{64, 32}, 1.0e6, 1.0);
    published.basename = published.record->basename;
    published.uuid = fmt::format("{:08x}-0000-4000-8000-{:012x}", seed, seed);
    published.record->uuid = published.uuid;
    published.record->version = kCollectionFormatVersion;

    std::vector<std::uint8_t> data;
    auto index = std::make_shared<TelMetadatumSet>();
    for (int i = 0; i < tile_count; ++i) {
        const auto bytes = published_tile_bytes(seed, i);
        Bytes32 hash{};
        blake3_hash(bytes.data(), bytes.size(), hash);
        // data.size() is read before the tile is appended, so it is the tile's start offset.
        auto entry = std::make_shared<TelMetadatum>(i, 0, 0, 0, data.size(), bytes.size(), 0, hash);
        published.tiles.push_back(entry);
        index->insert(entry);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    write_file_bytes(published.file(dir, "-0.tms"), data);
    // The hash must be in the record before to_flatbuffer runs, or the .tmc file would not carry
    // it.
    if (!write_metadata_file(published.file(dir, ".tmm").string(), index, nullptr, &published.record->tmmHash))
        throw std::runtime_error("Cannot write the tile index");

    if (with_iq) {
        std::vector<std::uint8_t> iq_data;
        auto iq_index = std::make_shared<IQMetadatumSet>();
        for (int i = 0; i < tile_count; ++i) {
            // IQ tiles have their own lengths (200, 201, ...) and starting states, so
            // published_tile_bytes does not reproduce them.
            const auto bytes = pseudo_random(200 + static_cast<std::size_t>(i), seed + 100u + i);
            Bytes32 hash{};
            blake3_hash(bytes.data(), bytes.size(), hash);
            auto entry = std::make_shared<IQMetadatum>(i, 0, 0, 0, iq_data.size(), bytes.size(), 0, hash);
            published.iq_tiles.push_back(entry);
            iq_index->insert(entry);
            iq_data.insert(iq_data.end(), bytes.begin(), bytes.end());
        }
        write_file_bytes(published.file(dir, "-0.iqs"), iq_data);
        if (!write_metadata_file(published.file(dir, ".iqm").string(), iq_index, nullptr, &published.record->iqmHash))
            throw std::runtime_error("Cannot write the IQ tile index");
    }

    flatbuffers::FlatBufferBuilder builder(1024);
    published.record->to_flatbuffer(builder);
    const std::vector<std::uint8_t> details(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    write_file_bytes(published.file(dir, ".tmc"), details);
    published.central_hash = blake3_hex(details.data(), details.size());
    write_file_text(published.file(dir, ".uuid"), published.uuid);
    return published;
}

}  // namespace telmora::test
