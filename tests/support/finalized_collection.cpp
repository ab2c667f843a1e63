/*
 * Builds a small finished collection on disk and returns what a test needs to check a reader
 * against it. The record is filled first, since the tile keys are derived from its bounds and
 * grid. Each tile kind then gets a data file and an index, whose hash goes back into the record.
 * The details are written after that, and their own hash is taken from the finished file. A failed
 * write of an index or of the details throws std::runtime_error.
 */
#include "tests/support/finalized_collection.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

namespace {

// Each byte is the low eight bits of a sum over position, tile, variant and salt. For variant 1,
// tile 2 and salt 101, byte 0 is 14 + 1 + 101 = 116 and byte 1 is 147.
std::vector<std::uint8_t> tile_content(int variant, int index, std::uint64_t size, std::uint8_t salt) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::uint64_t>(index) * 7 + variant + salt);
    }
    return bytes;
}

}  // namespace

FinalizedCollection write_finalized_collection(const std::filesystem::path& public_dir, int variant, bool enable_iq,
                                               int tile_count, std::uint64_t tile_size) {
    std::filesystem::create_directories(public_dir);
    const std::string dir = public_dir.string();
    const auto logger = named_logger_or_silent("Local");
    FinalizedCollection made;
    // The variant goes into both the raw file's name and its 32-digit hexadecimal hash, so each
    // variant describes a different source file.
    made.record = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{IQFile(fmt::format("guppi_{}.raw", variant), fmt::format("{:032x}", 0xabc000 + variant))},
        enable_iq, false, false, 0, 1024, 0, TileSize{64, 32}, 1e6, 1.0);
    auto& record = *made.record;
    made.basename = record.basename;
    made.uuid = generate_uuid();
    record.provider = Provider::LOCAL;
    record.uuid = made.uuid;
    record.version = kCollectionFormatVersion;
    record.description = fmt::format("test collection {}", variant);
    record.status = "finalized";
    // Tiles of 1 s and 1 MHz, one time row after the other from the start of the extent,
    // all in the extent's first frequency column; IQ tiles likewise in one channel.
    const double seconds = std::max(120.0, static_cast<double>(tile_count));
    // The extent lasts at least 120 s and grows with the tile count, so every 1 s row fits: 200
    // tiles give 200 s.
    record.bounds = Bounds{Range{1.7e9, 1.7e9 + seconds}, Range{1.42e9, 1.421e9}, Range{-20.0, 30.0}};
    record.frontEndSettings = {FrontEndSetting{record.bounds.time, record.bounds.freq, {record.bounds.freq}}};
    record.compute_derived_texts();
    // Tile keys count grid steps from zero, not from the start of the extent: 1.7e9 s at 1 s gives
    // 1700000000, and 1.42e9 Hz at 1 MHz gives 1420.
    const auto first_ti = static_cast<std::int64_t>(record.bounds.time.min / record.gridSec);
    const auto first_fi = static_cast<std::int64_t>(record.bounds.freq.min / record.gridHz);

    // Lays the tiles of one kind end to end in memory while filling the index with their offsets,
    // sizes and hashes, then writes both files. Tiles are also kept in index order in the result,
    // so entry i and bytes i belong together.
    auto write_tiles = [&](bool iq, std::uint8_t salt) {
        std::vector<std::uint8_t> data;
        auto tel_set = std::make_shared<TelMetadatumSet>();
        auto iq_set = std::make_shared<IQMetadatumSet>();
        for (int i = 0; i < tile_count; ++i) {
            // The default sizes differ so that a mixed-up offset or length shows: 100, 137, 174
            // and 211 bytes start at 0, 100, 237 and 411.
            const std::uint64_t size = tile_size != 0 ? tile_size : 100 + 37 * static_cast<std::uint64_t>(i);
            auto bytes = tile_content(variant, i, size, salt);
            Bytes32 digest{};
            blake3_hash(bytes.data(), bytes.size(), digest);
            // The offset must be read before the append, while the data still ends where this tile
            // begins.
            const std::uint64_t start = data.size();
            data.insert(data.end(), bytes.begin(), bytes.end());
            if (iq) {
                // IQ entries count their first key from 0, while the other index starts at
                // first_ti.
                auto entry = std::make_shared<IQMetadatum>(i, 0, 0, 0, start, size, 0, digest);
                iq_set->insert(entry);
                made.iq_tiles.push_back(entry);
                made.iq_tile_bytes.push_back(std::move(bytes));
            } else {
                auto entry = std::make_shared<TelMetadatum>(first_ti + i, first_fi, 0, 0, start, size, 0, digest);
                tel_set->insert(entry);
                made.tiles.push_back(entry);
                made.tile_bytes.push_back(std::move(bytes));
            }
        }
        std::string hash;
        if (iq) {
            write_file_bytes(iqs_path(dir, made.basename, 0, false), data);
            if (!write_metadata_file(iqm_path(dir, made.basename, false), iq_set, logger, &hash))
                throw std::runtime_error("Could not write the IQ tile index");
            record.iqmHash = hash;
        } else {
            write_file_bytes(tms_path(dir, made.basename, 0, false), data);
            if (!write_metadata_file(tmm_path(dir, made.basename, false), tel_set, logger, &hash))
                throw std::runtime_error("Could not write the tile index");
            record.tmmHash = hash;
        }
    };
    write_tiles(false, 0);
    // The salt shifts every byte by 101, so an IQ tile never equals the other tile of the same
    // index and size.
    if (enable_iq) write_tiles(true, 101);

    // This has to follow both calls of write_tiles, which put the index hashes into the record.
    if (!write_collection_details(dir, made.record, logger, false)) {
        throw std::runtime_error("Could not write the collection details");
    }
    made.tmc_hash = blake3_file_hex(tmc_path(dir, made.basename));
    write_file_text(uuid_path(dir, made.basename), made.uuid);
    return made;
}

}  // namespace telmora::test
