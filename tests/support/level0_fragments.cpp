/*
 * Builds level-0 tiles as byte strings and appends them, with matching index records, to the
 * fragment files of a collection. Both add methods share one append step, which takes the start
 * from the data file's current size, so the files themselves hold the state between calls. Call
 * order therefore decides both the tile positions and the record order.
 */
#include "tests/support/level0_fragments.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "spectrogram_tile_generated.h"

namespace telmora::test {

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> png(const cv::Mat& plane) {
    std::vector<std::uint8_t> bytes;
    // A failed encoding marks the test as failed but does not stop it; the caller goes on with
    // whatever bytes there are.
    EXPECT_TRUE(cv::imencode("image.png", plane, bytes));
    return bytes;
}

// `make` builds the record, as only the caller knows the key and record type, while start and hash
// are found here.
void append(const std::string& dataPath, const std::string& metaPath, const std::string& bytes,
            const std::function<MetadatumRecord(std::uint64_t start, const Bytes32& hash)>& make) {
    // Measured before the append, so it is where the new bytes begin; a file not yet created
    // counts as 0.
    const std::uint64_t start = fs::exists(dataPath) ? fs::file_size(dataPath) : 0;
    // The temporary stream closes at the end of this statement, so the next call's file_size sees
    // these bytes.
    std::ofstream(dataPath, std::ios::binary | std::ios::app) << bytes;
    Bytes32 hash{};
    blake3_hash(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), hash);
    const MetadatumRecord record = make(start, hash);
    std::ofstream(metaPath, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
}

}  // namespace

std::string level0_tile_bytes(std::int64_t ti, std::int64_t fi, const cv::Mat& pixels, const cv::Mat& mask,
                              float scale, float offset) {
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto p = png(pixels);
    const auto m = png(mask);
    // The vectors are created before the table, since a FlatBuffers builder does not allow one to
    // be started inside an unfinished table.
    const auto mean = builder.CreateVector(p);
    const auto peak = builder.CreateVector(p);
    const auto maskVec = builder.CreateVector(m);
    builder.Finish(fb::CreateSpectrogramTile(builder, 0, ti, fi, 0, 0, scale, offset, mean, peak, maskVec));
    // Copied out because the buffer belongs to the builder, which ends with this function.
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

Level0Fragments::Level0Fragments(std::string prep, std::string basename)
    : prep_(std::move(prep)), basename_(std::move(basename)) {}

// The bytes are stored unchecked, so a test may pass a malformed tile and still get a record with
// the right size and digest. Tiles of 100 and 40 bytes added to one file start at 0 and 100; a
// tile for another data file starts from that file's own end, but its record joins the same index.
void Level0Fragments::addTile(std::int64_t ti, std::int64_t fi, const std::string& bytes, std::uint64_t file) {
    append(tms_path_mkdirs(prep_, basename_, file, true), tmm_path_mkdirs(prep_, basename_, true), bytes,
           [&](std::uint64_t start, const Bytes32& hash) {
               MetadatumRecord r{};
               TelMetadatum(ti, fi, 0, 0, start, bytes.size(), file, hash).serialize(r);
               return r;
           });
}

void Level0Fragments::addIQTile(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci,
                                const std::string& bytes, std::uint64_t file) {
    append(iqs_path_mkdirs(prep_, basename_, file, true), iqm_path_mkdirs(prep_, basename_, true), bytes,
           [&](std::uint64_t start, const Bytes32& hash) {
               MetadatumRecord r{};
               IQMetadatum(ti, fi, fes, ci, start, bytes.size(), file, hash).serialize(r);
               return r;
           });
}

}  // namespace telmora::test
