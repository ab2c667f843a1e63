/*
 * Runs TileNWriter against real collection folders on disk and checks what it leaves in the
 * metadata file and the numbered data files. A fixture writes a level-0 collection and records its
 * file sizes; each writer is then taken through prepare and loadCheckpoint before tiles are saved.
 * Later states are judged against those sizes: a new tile adds one record and its bytes, a usable
 * checkpoint keeps what was saved up to it, and a refused one brings both files back to the
 * level-0 sizes. The running metadata hash is compared with a fresh hash of the file, so a stale
 * hash state shows up after appending, resuming or cutting.
 */
#include "server/pipeline/pyramid/tile_n_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_generated.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"
#include "spectrogram_tile_generated.h"
#include "tests/support/level0_collection.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// The sides differ on purpose: a swap of width and height would change the shape of a plane, which
// a square tile would hide.
constexpr TileSize kTileSize{8, 4};

// Three flat planes with different values, 40, 90 and 255. Being constant, they encode to the same
// bytes on each call, which the roll-over test relies on when it measures a tile first and writes
// it again later.
struct Images {
    cv::Mat mean{kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(40)};
    cv::Mat peak{kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(90)};
    cv::Mat mask{kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(255)};
};

// Saves one tile with fixed pixels, scale and offset, so that calls differ just in the tile key.
// Both 2.5 and 30 are exact as floats, which lets a test compare them with == after reading back.
TelMetadatumPtr save(TileNWriter& writer, std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
    const Images images;
    return writer.saveChunkToDisk(images.mean, images.peak, images.mask, ti, fi, tz, fz, 2.5f, 30.0f);
}

// Hashes the first `bytes` bytes alone, because a checkpoint's digest covers the metadata file up
// to the checkpoint's position and not the records that follow.
std::string hash_of_prefix(const std::string& path, std::uint64_t bytes) {
    return blake3_file_hex(path, nullptr, bytes);
}

// Gives each test its own folder holding eight level-0 tiles (4 x 2). Tests create writers one
// after another over that folder, and a block scope ends an earlier writer before the next one
// opens the same files.
class TileNWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        metadata = test::write_level0_collection(dir.path(), test::level0_grid(0, 4, 0, 2), kTileSize);
        // The sizes must be taken here, before a writer has appended anything: they are the
        // baseline that the tests expect after a cut back to level 0.
        level0Meta = fs::file_size(metaPath());
        level0Data = fs::file_size(dataPath(0));
    }

    std::string metaPath() const { return tmm_path(dir.path().string(), metadata->basename, false); }
    std::string dataPath(std::uint64_t n) const { return tms_path(dir.path().string(), metadata->basename, n, false); }

    // A writer over the folder, prepared and primed (no usable checkpoint unless one was saved).
    std::unique_ptr<TileNWriter> primed_writer(TelMetadatumSet& remaining, std::shared_ptr<LevelNCheckpoint>* restored = nullptr) {
        auto writer = std::make_unique<TileNWriter>(dir.path().string(), metadata);
        // prepare comes first because loadCheckpoint needs the level-0 set it returns. On a
        // successful restore, loadCheckpoint also changes both sets: tiles already stored leave
        // `remaining` and join `existing`.
        existing = writer->prepare();
        auto checkpoint = writer->loadCheckpoint(remaining, *existing);
        if (restored != nullptr) *restored = checkpoint;
        return writer;
    }

    // Stores a level-N checkpoint without going through a writer, so a test can choose positions
    // and pile sizes that do not fit the files. The top tile and bounds are fixed; the cases vary
    // just the four arguments.
    void save_level_n_checkpoint(std::uint64_t fileIndex, std::uint64_t filePos, std::uint64_t metaPos,
                                 std::uint64_t maxPileSize) {
        flatbuffers::FlatBufferBuilder builder(kCheckpointBuilderInitialBytes);
        const fb::TileKey top(0, 0, 1, 0);
        const fb::PileBounds bounds(0, 1, 0, 0);
        // The inner table has to be complete before CreateCheckpoint starts, since a
        // FlatBufferBuilder cannot build one table inside another. The key and bounds are structs,
        // copied inline from the pointers.
        const auto table = fb::CreateLevelNCheckpoint(builder, fileIndex, filePos, metaPos, &top, &bounds, maxPileSize);
        builder.Finish(fb::CreateCheckpoint(builder, static_cast<std::int8_t>(CheckpointKind::LevelN), 0, 0, table));
        save_checkpoint(dir.path().string(), metadata, builder, spdlog::get("Stage3Writer"));
    }

    // Declared first, so it is destroyed last, after the other members.
    test::TempDir dir;
    // Shared with the writers, which update it: saveCheckpoint puts the new metadata digest in
    // tmmHash. A test can therefore alter it in memory, or load it again from disk, before it
    // creates the next writer.
    std::shared_ptr<TMCMetadata> metadata;
    // The set from the most recent primed_writer call. Each further call replaces it, so records
    // taken from it by reference are good until then.
    std::shared_ptr<TelMetadatumSet> existing;
    std::uint64_t level0Meta = 0;
    std::uint64_t level0Data = 0;
};

// Uniform masks reuse the bytes made for the last one; whatever came before, every tile
// must store exactly the bytes a fresh encoding of its own mask gives.
TEST(TileEncodingTest, MaskBytesAreThoseOfItsOwnPlaneWhateverCameBefore) {
    // Left half 0, right half 255: a mask that is not uniform, placed between uniform ones to
    // check that it neither takes nor leaves behind reused bytes.
    cv::Mat mixed(kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(255));
    mixed(cv::Rect(0, 0, kTileSize.width / 2, kTileSize.height)).setTo(0);
    // The order is the test. A repeat invites reuse, a changed value must end it, and a mixed
    // plane comes before another uniform one. The "other size" mask swaps the sides: it has the
    // same value and the same 32 pixels as the full one, so reuse decided by value and pixel count
    // alone would return a PNG of the wrong shape.
    const std::vector<std::pair<const char*, cv::Mat>> masks{
        {"full", cv::Mat(kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(255))},
        {"full again", cv::Mat(kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(255))},
        {"empty", cv::Mat(kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(0))},
        {"half", mixed},
        {"empty after half", cv::Mat(kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(0))},
        {"full, other size", cv::Mat(kTileSize.width, kTileSize.height, CV_8UC1, cv::Scalar(255))},
        {"full", cv::Mat(kTileSize.height, kTileSize.width, CV_8UC1, cv::Scalar(255))},
    };
    for (const auto& [name, mask] : masks) {
        const cv::Mat power(mask.size(), CV_8UC1, cv::Scalar(40));
        EncodedTile encoded;
        TileNWriter::encodeTile(power, power, mask, 1, 2, 0, 1, 2.5f, 30.0f, encoded);
        // The returned table points into `encoded`, so it can be read just while that buffer
        // lives. Null means the bytes did not verify.
        const fb::SpectrogramTile* tile = verified_spectrogram_tile(encoded.data(), encoded.size());
        ASSERT_NE(tile, nullptr) << name;
        const std::vector<std::uint8_t> fresh = encode_png(mask);
        ASSERT_NE(tile->maskImage(), nullptr) << name;
        // The form with both end iterators compares lengths too, so a stored image that is merely
        // a prefix of the fresh one fails.
        EXPECT_TRUE(std::equal(tile->maskImage()->begin(), tile->maskImage()->end(), fresh.begin(), fresh.end()))
            << name;
    }
}

TEST_F(TileNWriterTest, PrepareReturnsLevel0AndWritingContinuesAfterIt) {
    TelMetadatumSet remaining;
    auto writer = primed_writer(remaining);
    EXPECT_EQ(existing->size(), 8u);
    EXPECT_EQ(writer->curFileInd(), 0);
    // The write position starts at the end of the level-0 data, in the same file: pyramid tiles
    // share data file 0 until it is full.
    EXPECT_EQ(writer->curFilePos(), static_cast<std::int64_t>(level0Data));

    const auto record = save(*writer, 1, 0, 1, 0);
    EXPECT_EQ(record->file, 0u);
    EXPECT_EQ(record->startBytes, level0Data);
    EXPECT_EQ(fs::file_size(dataPath(0)), level0Data + record->sizeBytes);
    EXPECT_EQ(fs::file_size(metaPath()), level0Meta + kMetadatumRecordBytes);
    // The writer's hash covers the whole metadata file, the level-0 records included, not just the
    // records it appended itself.
    EXPECT_EQ(writer->metaHash(), blake3_file_hex(metaPath()));

    const fb::SpectrogramTile* tile = writer->getTMSDataFromFile(*record);
    EXPECT_EQ(tile->ti(), 1);
    EXPECT_EQ(tile->tz(), 1);
    EXPECT_EQ(tile->scale(), 2.5f);
    EXPECT_EQ(tile->offset(), 30.0f);
}

// One way to spoil a good record: another data file, a longer size or a changed digest. Each case
// alters one of them, so the expected message shows which check refused it.
struct ReadCase {
    const char* name;
    std::uint64_t file;
    std::uint64_t sizeExtra;
    bool corruptHash;
    const char* message;
};

class TileReadTest : public TileNWriterTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TileReadTest, BadRecordsAreRefused) {
    TelMetadatumSet remaining;
    auto writer = primed_writer(remaining);
    const TelMetadatum& good = **existing->begin();
    Bytes32 hash = good.hash;
    // Flipping all bits of one byte is certain to change it, whatever the digest was.
    if (GetParam().corruptHash) hash[0] ^= 0xff;
    const TelMetadatum bad(good.ti, good.fi, 0, 0, good.startBytes, good.sizeBytes + GetParam().sizeExtra,
                           GetParam().file, hash);
    try {
        writer->getTMSDataFromFile(bad);
        // Reached just when no exception came. An exception of another type than runtime_error is
        // not caught below and fails the test as well.
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// The case names become part of the test names, so they must be unique and hold only characters
// that gtest accepts there. In FileNotOpen, index 1 is one past the single open file, 0.
INSTANTIATE_TEST_SUITE_P(
    Records, TileReadTest,
    ::testing::Values(ReadCase{"FileNotOpen", 1, 0, false, "requesting from file (1) beyond what's available (1)"},
                      ReadCase{"DigestMismatch", 0, 0, true, "failed to verify chunk"},
                      ReadCase{"BeyondFileEnd", 0, 1000000, false, "wrong number of bytes read"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TileNWriterTest, CheckpointRestoresPositionsAndCutsWhatFollowed) {
    std::uint64_t metaPos = 0;
    std::uint64_t dataPos = 0;
    {
        TelMetadatumSet remaining;
        auto writer = primed_writer(remaining);
        save(*writer, 0, 0, 1, 0);
        save(*writer, 1, 0, 1, 0);
        writer->saveCheckpoint(TelMetadatum(1, 0, 1, 0), PileBounds{0, 1, 0, 0}, 3);
        // Two tiles were saved, so the checkpoint should lie two records past level 0. Both
        // positions are noted before the next saves move the ends of the files.
        metaPos = level0Meta + 2 * kMetadatumRecordBytes;
        dataPos = static_cast<std::uint64_t>(writer->curFilePos());
        EXPECT_EQ(metadata->tmmHash, hash_of_prefix(metaPath(), metaPos));
        // Written after the checkpoint: lost on resume.
        save(*writer, 0, 1, 1, 0);
        save(*writer, 1, 1, 1, 0);
    }
    // Loads the collection record from disk, as a new process would, so the resume depends on what
    // saveCheckpoint stored and not on memory. The old object supplies the key pointers and is
    // replaced only once the call has returned.
    metadata = read_collection_details(tmc_path(dir.path().string(), metadata->basename), spdlog::get("Stage3Writer"),
                                       &metadata->encryption_key, &metadata->encryption_iv)
                   ->metadata;

    TelMetadatumSet remaining;
    // The four tiles of the plan, without positions or digests, so stored records can match them
    // by tile key alone. Tiles (0,0) and (1,0) precede the checkpoint and drop out, leaving 2 here
    // and 8 + 2 = 10 in `existing`.
    for (auto [ti, fi] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) remaining.insert(std::make_shared<TelMetadatum>(ti, fi, 1, 0));
    std::shared_ptr<LevelNCheckpoint> restored;
    auto writer = primed_writer(remaining, &restored);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->top->key_string(), "ti(1) fi(0) tz(1) fz(0)");
    EXPECT_EQ(restored->bounds, (PileBounds{0, 1, 0, 0}));
    EXPECT_EQ(restored->maxPileSize, 3u);
    EXPECT_EQ(remaining.size(), 2u);
    EXPECT_EQ(existing->size(), 10u);
    EXPECT_EQ(fs::file_size(metaPath()), metaPos);
    EXPECT_EQ(fs::file_size(dataPath(0)), dataPos);
    EXPECT_EQ(writer->curFilePos(), static_cast<std::int64_t>(dataPos));
    save(*writer, 0, 1, 1, 0);
    // Holds only if the resumed writer rebuilt its hash over the kept records before it added the
    // new one.
    EXPECT_EQ(writer->metaHash(), blake3_file_hex(metaPath()));
}

// A metadata file that does not hash to the collection record's digest up to the
// checkpoint (a record written ahead of its checkpoint, or a changed file) refuses the
// checkpoint: the files are cut back to level 0 and the pyramid starts again.
TEST_F(TileNWriterTest, ChangedMetadataFileBeforeTheCheckpointRestartsAfterLevel0) {
    {
        TelMetadatumSet remaining;
        auto writer = primed_writer(remaining);
        save(*writer, 0, 0, 1, 0);
        writer->saveCheckpoint(TelMetadatum(0, 0, 1, 0), PileBounds{0, 1, 0, 0}, 3);
    }
    // Changing the expected digest has the same effect as changing the file: the two no longer
    // agree. Its length stays at 64 hex digits, the size of a 32-byte digest.
    metadata->tmmHash = std::string(64, '0');
    test::ScopedLogCapture capture("Stage3Writer");
    TelMetadatumSet remaining;
    std::shared_ptr<LevelNCheckpoint> restored;
    auto writer = primed_writer(remaining, &restored);
    EXPECT_FALSE(restored);
    EXPECT_TRUE(capture.contains("Checkpoint invalid: meta hash")) << capture.text();
    EXPECT_EQ(fs::file_size(metaPath()), level0Meta);
    EXPECT_EQ(fs::file_size(dataPath(0)), level0Data);
    EXPECT_EQ(writer->metaHash(), blake3_file_hex(metaPath()));
}

// Without a usable stage-3 checkpoint, an earlier run's pyramid records and tiles (here
// two tiles, the second in a data file of its own) are cut away before anything is written.
struct RestartCase {
    const char* name;
    int kind;  // checkpoint kind to save; 99: no checkpoint file
    // Used for LevelN alone, like the fields after it. The two position fields are offsets from
    // the level-0 sizes, so 0 means exactly the end of level 0.
    std::uint64_t fileIndex;
    std::uint64_t extraFilePos;
    std::uint64_t extraMetaPos;
    std::uint64_t maxPileSize;
    const char* logged;
};

class RestartTest : public TileNWriterTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, FilesAreCutBackToLevel0) {
    const auto& c = GetParam();
    {
        TelMetadatumSet remaining;
        auto writer = primed_writer(remaining);
        save(*writer, 0, 0, 1, 0);
        save(*writer, 1, 0, 1, 0);
    }
    {
        // No metadata record points at this file, so the writer has to find it by its name in the
        // numbering and remove it, not by following records.
        std::ofstream stray(dataPath(1), std::ios::binary);
        stray << "tile bytes of an earlier run";
    }
    if (c.kind == static_cast<int>(CheckpointKind::LevelN)) {
        // Data file 4 does not exist, since just 0 and 1 do. An extra 2^20 bytes lies far past two
        // tiny tiles, and 88 * 50 = 4400 bytes past two records. An extra 50 is inside the file
        // but within a record. In the pile case both positions are valid, which leaves the size of
        // 2^62 to be refused.
        save_level_n_checkpoint(c.fileIndex, level0Data + c.extraFilePos, level0Meta + c.extraMetaPos, c.maxPileSize);
    } else if (c.kind != 99) {
        flatbuffers::FlatBufferBuilder builder(kCheckpointBuilderInitialBytes);
        builder.Finish(fb::CreateCheckpoint(builder, static_cast<std::int8_t>(c.kind)));
        save_checkpoint(dir.path().string(), metadata, builder, spdlog::get("Stage3Writer"));
    }

    // Capturing starts after the first writer is done, so the expected message can come only from
    // the load under test.
    test::ScopedLogCapture capture("Stage3Writer");
    TelMetadatumSet remaining;
    std::shared_ptr<LevelNCheckpoint> restored;
    auto writer = primed_writer(remaining, &restored);
    EXPECT_FALSE(restored);
    EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    EXPECT_EQ(fs::file_size(metaPath()), level0Meta);
    EXPECT_EQ(fs::file_size(dataPath(0)), level0Data);
    EXPECT_FALSE(fs::exists(dataPath(1)));
    EXPECT_EQ(writer->metaHash(), blake3_file_hex(metaPath()));
    // The writer must have moved its own position and hash back along with the files; otherwise
    // this tile would start beyond level0Data or the hashes would differ.
    const auto record = save(*writer, 0, 0, 1, 0);
    EXPECT_EQ(record->startBytes, level0Data);
    EXPECT_EQ(writer->metaHash(), blake3_file_hex(metaPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoints, RestartTest,
    ::testing::Values(RestartCase{"NoCheckpoint", 99, 0, 0, 0, 0, "No checkpoint found"},
                      RestartCase{"PrepTmcKind", -2, 0, 0, 0, 0, "Checkpoint is not level N"},
                      RestartCase{"MergeKind", 1, 0, 0, 0, 0, "Checkpoint is not level N"},
                      RestartCase{"DataFileMissing", 2, 4, 0, 0, 3, "does not exist"},
                      RestartCase{"DataFileTooShort", 2, 0, 1u << 20, 88, 3, "is too small to have offset"},
                      RestartCase{"MetaFileTooShort", 2, 0, 0, 88 * 50, 3, "is too small to have offset"},
                      RestartCase{"MetaPositionInsideARecord", 2, 0, 0, 50, 3, "is not a record boundary"},
                      RestartCase{"PileTooLargeForMemory", 2, 0, 0, 0, std::uint64_t{1} << 62, "Checkpoint insatiable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TileNWriterTest, PrepareRefusesMetadataWithoutLevel0) {
    // Empties the file but leaves it in place. With no record there is no data file to continue,
    // hence the index -1 in the expected message.
    std::ofstream(metaPath(), std::ios::binary | std::ios::trunc).close();
    TileNWriter writer(dir.path().string(), metadata);
    try {
        writer.prepare();
        FAIL() << "expected prepare to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open tms file -1 in read/write mode"), std::string::npos)
            << e.what();
    }
}

TEST_F(TileNWriterTest, PrepareRefusesPyramidRecordsAmongLevel0) {
    // Move the first level-0 record behind a pyramid record.
    std::string bytes = test::read_file_text(metaPath());
    MetadatumRecord pyramid{};
    TelMetadatum(0, 0, 1, 0, 0, 10, 0, Bytes32{}).serialize(pyramid);
    const std::string first = bytes.substr(0, kMetadatumRecordBytes);
    // The new order is pyramid record, level-0 records 2 to 8, then record 1. No level-0 record is
    // lost; what breaks the rule is that level 0 no longer forms the start of the file. Pyramid
    // records after it would be normal.
    bytes = std::string(reinterpret_cast<const char*>(pyramid.data()), pyramid.size()) + bytes.substr(kMetadatumRecordBytes) + first;
    test::write_file_text(metaPath(), bytes);
    TileNWriter writer(dir.path().string(), metadata);
    EXPECT_THROW(writer.prepare(), std::runtime_error);
}

// A tile whose end would reach 2^31 bytes starts the next data file; the full file stays
// readable. The level-0 data file is made sparse so that its end lies near 2 GiB.
class RollOverTest : public ::testing::TestWithParam<std::pair<const char*, std::int64_t>> {};

TEST_P(RollOverTest, TileReachingTwoGiBStartsTheNextFile) {
    test::register_test_loggers();
    // The size of the tile the test writes.
    std::uint64_t tileBytes = 0;
    {
        test::TempDir scratch;
        auto metadata = test::write_level0_collection(scratch.path(), {{0, 0}}, kTileSize);
        TelMetadatumSet remaining;
        TileNWriter writer(scratch.path().string(), metadata);
        auto existing = writer.prepare();
        writer.loadCheckpoint(remaining, *existing);
        // The size depends on the encoders, so it is measured in a separate folder by saving the
        // same tile that is written later.
        tileBytes = save(writer, 0, 0, 0, 1)->sizeBytes;
    }
    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), {{0, 0}}, kTileSize);
    const std::string metaPath = tmm_path(dir.path().string(), metadata->basename, false);
    const std::string dataPath = tms_path(dir.path().string(), metadata->basename, 0, false);
    // Move the level-0 tile so that it ends at 2^31 - tileBytes - margin.
    const std::int64_t end = TileNWriter::kMaxDataFileBytes - static_cast<std::int64_t>(tileBytes) - GetParam().second;
    // Must be read before the file is opened with "wb" below, which empties it.
    const std::string tile = test::read_file_text(dataPath);
    const std::uint64_t start = static_cast<std::uint64_t>(end) - tile.size();
    {
        std::FILE* out = std::fopen(dataPath.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        // Seeking past the end and then writing leaves a gap that reads as zeros, so almost 2 GiB
        // need not be written. fseeko takes an off_t, whereas the long of fseek can be too narrow.
        ASSERT_EQ(fseeko(out, static_cast<off_t>(start), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(tile.data(), 1, tile.size(), out), tile.size());
        std::fclose(out);
        Bytes32 digest{};
        blake3_hash(reinterpret_cast<const std::uint8_t*>(tile.data()), tile.size(), digest);
        MetadatumRecord record{};
        // The sole record is rewritten to match the move: same key and size, new start. Without it
        // the writer would look for the tile at its old place, where there are now zeros.
        TelMetadatum(0, 0, 0, 0, start, tile.size(), 0, digest).serialize(record);
        std::ofstream(metaPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(record.data()), record.size());
    }

    TileNWriter writer(dir.path().string(), metadata);
    auto existing = writer.prepare();
    TelMetadatumSet remaining;
    writer.loadCheckpoint(remaining, *existing);
    const auto record = save(writer, 0, 0, 0, 1);
    const bool rolls = GetParam().second == 0;
    EXPECT_EQ(record->file, rolls ? 1u : 0u);
    EXPECT_EQ(record->startBytes, rolls ? 0u : static_cast<std::uint64_t>(end));
    EXPECT_EQ(writer.getTMSDataFromFile(*record)->fz(), 1);
    // The level-0 tile is in file 0, so after a roll-over this read shows that the earlier file is
    // still open to reads while file 1 is being written.
    EXPECT_EQ(writer.getTMSDataFromFile(**existing->begin())->ti(), 0);
    // A tile that rolls over leaves nothing behind in file 0, which still ends at `end`.
    EXPECT_EQ(fs::file_size(dataPath), rolls ? static_cast<std::uint64_t>(end) : static_cast<std::uint64_t>(end) + tileBytes);
}

INSTANTIATE_TEST_SUITE_P(Margins, RollOverTest,
                         ::testing::Values(std::pair{"EndReachesTwoGiB", std::int64_t{0}},
                                           std::pair{"EndOneByteShort", std::int64_t{1}}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace telmora
