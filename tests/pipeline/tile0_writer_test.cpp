// The level-0 tile writer: quantisation, tile buffers and records, data-file roll-over,
// the running metadata digest, and resuming at a checkpoint's positions.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "server/pipeline/level0/plane.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"
#include "server/pipeline/stage_support/stage_clock.h"
#include "server/pipeline/level0/tile0.h"
#include "server/pipeline/level0/tile0_writer.h"
#include "spectrogram_tile_generated.h"
#include "tests/pipeline/tile_output_reading.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing::ThrowsMessage;

const std::string kBasename = "0123456789abcdef0123456789abcdef";
constexpr int kSide = 8;  // tiles of 8 x 8 pixels on a 1 s x 800 Hz grid: one pixel per spectrum element
const PrecTime kGridT(1.0);
// With kSide 8 on this grid a pixel row lasts 1/8 s and a pixel column is 100 Hz wide.
constexpr double kGridF = 800.0;

// A tile whose power and mask are exactly the given matrices (a whole-pixel batch).
std::shared_ptr<Tile0> filled_tile(std::int64_t ti, std::int64_t fi, const cv::Mat& power, const cv::Mat& mask) {
    // spdlog::get returns null for a name that is not registered, so this must be called after the
    // fixture's SetUp has registered the test loggers.
    auto tile = std::make_shared<Tile0>(spdlog::get("Stage1Plane"), 0, 0, kGridT, kGridF, kSide, kSide);
    tile->reset(ti, fi);
    cv::Mat scratchPower;
    cv::Mat scratchMask;
    // The batch starts at the tile's own corner and is one grid step long and wide, so it fills
    // the tile and nothing spills over. For ti 3 and fi 4 it begins at 3 s and 3200 Hz.
    tile->addSpectrum(power, mask, scratchPower, scratchMask, kGridT * ti, fi * kGridF, 1.0, kGridF);
    return tile;
}

cv::Mat full_mask() { return cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(255)); }

// Power 40 + (row * 8 + column) * scale: a ramp, distinct per `seed`.
cv::Mat ramp(float seed) {
    cv::Mat power(kSide, kSide, CV_32FC1);
    for (int r = 0; r < kSide; ++r) {
        // Seed 0 runs from 40 at (0, 0) to 40 + 63 * 0.5 = 71.5 at (7, 7). A seed moves the whole
        // ramp and keeps its span of 31.5 dB.
        for (int c = 0; c < kSide; ++c) power.at<float>(r, c) = 40.0f + (r * kSide + c) * 0.5f + seed;
    }
    return power;
}

class Tile0WriterTest : public ::testing::Test {
protected:
    void SetUp() override { test::register_test_loggers(); }

    std::string prep() const { return dir_.path().string(); }
    std::filesystem::path fragmented() const { return dir_.path() / "fragmented"; }
    std::string tmsPath(std::uint64_t n) const { return tms_path(prep(), kBasename, n, true); }
    std::string tmmPath() const { return tmm_path(prep(), kBasename, true); }

    // The fractions -1 and 2 lie outside 0..1 and switch clipping off: the range is then the plain
    // minimum and maximum of the fully covered pixels. The folder is a parameter so that a test
    // can write elsewhere than prep().
    std::unique_ptr<Tile0Writer> makeWriter(const std::string& folder) const {
        return std::make_unique<Tile0Writer>(folder, 0, kBasename, -1.0, 2.0);
    }

    test::TempDir dir_;
};

// --- quantisation ---------------------------------------------------------------------

struct QuantisationCase {
    const char* name;
    cv::Mat power;
    cv::Mat mask;
    double lowerFraction;
    double upperFraction;
    float scale;
    float offset;
    bool hasRange;
    double rangeLow;
    double rangeHigh;
};

QuantisationCase range_40_to_80() {
    cv::Mat power(kSide, kSide, CV_32FC1, cv::Scalar(60.0f));
    power.at<float>(0, 0) = 40.0f;
    power.at<float>(7, 7) = 80.0f;
    cv::Mat mask = full_mask();
    // A partly covered pixel does not widen the range.
    power.at<float>(3, 3) = 500.0f;
    // Counting this pixel would stretch the range to 40..500 and shrink the scale from 6.375 to
    // about 0.55.
    mask.at<std::uint8_t>(3, 3) = 200;
    // 40 dB maps to 0 and 80 dB to 255: scale 255 / 40 = 6.375 and offset -40 * 6.375 = -255.
    return {"Range40To80", power, mask, -1.0, 2.0, 6.375f, -255.0f, true, 40.0, 80.0};
}

// A range of zero width cannot be stretched, so scale stays 1 and the offset puts the value at the
// middle byte: 55.5 + 72.5 = 128, which decodes to exactly 55.5.
QuantisationCase constant_value() {
    return {"ConstantKeepsItsValue", cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(55.5f)), full_mask(), -1.0, 2.0,
            1.0f, 72.5f, true, 55.5, 55.5};
}

// A mask of 254 is one short of full coverage, so no pixel may set the range. Scale and offset
// fall back to 1 and 0 and no range is reported.
QuantisationCase no_valid_pixel() {
    return {"NoFullyCoveredPixel", ramp(0), cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(254)), -1.0, 2.0, 1.0f, 0.0f,
            false, 0, 0};
}

class QuantisationTest : public Tile0WriterTest, public ::testing::WithParamInterface<QuantisationCase> {};

TEST_P(QuantisationTest, ChoosesScaleOffsetAndRange) {
    const QuantisationCase& c = GetParam();
    Tile0Writer writer(prep(), 0, kBasename, c.lowerFraction, c.upperFraction);
    // Returns scale, offset and range; the bytes stay in the writer and are read through
    // quantisedImage() below.
    const auto q = writer.scaleToBytes(c.power, c.mask);
    EXPECT_FLOAT_EQ(q.scale, c.scale);
    EXPECT_FLOAT_EQ(q.offset, c.offset);
    ASSERT_EQ(q.range.has_value(), c.hasRange);
    if (c.hasRange) {
        EXPECT_DOUBLE_EQ(q.range->first, c.rangeLow);
        EXPECT_DOUBLE_EQ(q.range->second, c.rangeHigh);
    }
    // Every fully covered pixel decodes to its power within half a quantisation step
    // (the constant tile exactly), and no tile decodes to a made-up value.
    const cv::Mat& image = writer.quantisedImage();
    for (int r = 0; r < kSide; ++r) {
        for (int col = 0; col < kSide; ++col) {
            // A partly covered pixel may lie outside the range, like the 500 dB one, and then
            // cannot be decoded back.
            if (c.mask.at<std::uint8_t>(r, col) != 255) continue;
            const double decoded = (image.at<std::uint8_t>(r, col) - q.offset) / q.scale;
            // For the range 40..80 the allowance is 0.5 / 6.375, about 0.078 dB, plus a little for
            // float rounding.
            EXPECT_NEAR(decoded, c.power.at<float>(r, col), 0.5 / q.scale + 1e-4) << r << "," << col;
        }
    }
    if (!c.hasRange) {
        EXPECT_EQ(cv::countNonZero(image != 128), 0);
    }
}

// The last argument turns the case name into the test name, which GoogleTest limits to letters,
// digits and underscores and which must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, QuantisationTest, ::testing::Values(range_40_to_80(), constant_value(), no_valid_pixel()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tile0WriterTest, RandomPowersRoundTripWithinHalfAStep) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> db(-20.0f, 95.0f);
    cv::Mat power(64, 64, CV_32FC1);
    for (auto it = power.begin<float>(); it != power.end<float>(); ++it) *it = db(random);
    cv::Mat mask(64, 64, CV_8UC1, cv::Scalar(255));
    Tile0Writer writer(prep(), 0, kBasename, -1.0, 2.0);
    const auto q = writer.scaleToBytes(power, mask);
    double worst = 0;
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) {
            const double decoded = (writer.quantisedImage().at<std::uint8_t>(r, c) - q.offset) / q.scale;
            worst = std::max(worst, std::abs(decoded - power.at<float>(r, c)));
        }
    }
    // The powers span at most 115 dB, so a step is at most 115 / 255, about 0.45 dB, and the error
    // at most about 0.23 dB.
    EXPECT_LE(worst, 0.5 / q.scale + 1e-4);
}

TEST_F(Tile0WriterTest, ClippingMapsTheMiddleOfTheHistogramAndClampsOutliers) {
    // 99 % of the pixels between 50 and 60 dB, one low and one high outlier per 200.
    cv::Mat power(10, 200, CV_32FC1);
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 200; ++c) power.at<float>(r, c) = 50.0f + c * 0.05f;
        power.at<float>(r, 0) = 0.0f;
        power.at<float>(r, 199) = 120.0f;
    }
    cv::Mat mask(10, 200, CV_8UC1, cv::Scalar(255));
    // Each kind of outlier is 10 of 2000 pixels, or 0.5 %, less than the 1 % cut off at each end.
    // The cuts therefore fall inside the ramp from 50.05 to 59.9 dB.
    Tile0Writer writer(prep(), 0, kBasename, 0.01, 0.99);
    const auto q = writer.scaleToBytes(power, mask);
    ASSERT_TRUE(q.range.has_value());
    EXPECT_GT(q.range->first, 0.0);
    EXPECT_LT(q.range->first, 50.2);
    EXPECT_GT(q.range->second, 59.7);
    EXPECT_LT(q.range->second, 120.0);
    // Both outliers lie outside the chosen range and must clamp to the end values, where plain
    // 8-bit arithmetic would wrap.
    EXPECT_EQ(writer.quantisedImage().at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(writer.quantisedImage().at<std::uint8_t>(0, 199), 255);
}

// --- tiles, records and the running digest ----------------------------------------------

TEST_F(Tile0WriterTest, FirstTileOfANewJobStartsBothFiles) {
    auto writer = makeWriter(prep());
    const auto tile = filled_tile(1700000000, 1750000, ramp(0), full_mask());
    const auto range = writer->saveTile(tile);
    ASSERT_TRUE(range.has_value());
    EXPECT_FLOAT_EQ(range->first, 40.0f);
    EXPECT_FLOAT_EQ(range->second, 40.0f + 63 * 0.5f);

    const auto records = test::read_records<TelMetadatum>(tmmPath());
    ASSERT_EQ(records.size(), 1u);
    const TelMetadatum& record = *records[0];
    EXPECT_EQ(record.ti, 1700000000);
    EXPECT_EQ(record.fi, 1750000);
    EXPECT_EQ(record.tz, 0);
    EXPECT_EQ(record.fz, 0);
    EXPECT_EQ(record.file, 0u);
    EXPECT_EQ(record.startBytes, 0u);
    const auto data = test::read_file_bytes(tmsPath(0));
    // The first tile is the whole data file, which lets the digest and the FlatBuffer checks below
    // work on the file's bytes directly.
    EXPECT_EQ(record.sizeBytes, data.size());
    Bytes32 digest{};
    blake3_hash(data.data(), data.size(), digest);
    EXPECT_EQ(record.hash, digest);

    // Holds while the writer is still open, so saveTile must have brought the record to the file
    // and the running digest up to date before it returned.
    EXPECT_EQ(writer->getMetaHash(), blake3_file_hex(tmmPath()));
    EXPECT_EQ(writer->getMetaPosition(), kMetadatumRecordBytes);
    EXPECT_EQ(writer->getDataPosition(), data.size());

    flatbuffers::Verifier verifier(data.data(), data.size());
    // Verified before any field is read, since the accessors follow offsets in the buffer without
    // checking them.
    ASSERT_TRUE(fb::VerifySpectrogramTileBuffer(verifier));
    const fb::SpectrogramTile* table = fb::GetSpectrogramTile(data.data());
    EXPECT_EQ(table->ti(), 1700000000);
    EXPECT_EQ(table->fi(), 1750000);
    EXPECT_FLOAT_EQ(table->scale(), 255.0f / 31.5f);
    ASSERT_NE(table->meanImage(), nullptr);
    ASSERT_NE(table->peakImage(), nullptr);
    ASSERT_NE(table->maskImage(), nullptr);
    // Each pixel received one spectrum element, so mean and peak are the same image. The
    // four-iterator form of std::equal also fails on different lengths.
    EXPECT_TRUE(std::equal(table->meanImage()->begin(), table->meanImage()->end(), table->peakImage()->begin(),
                           table->peakImage()->end()));
    const std::vector<std::uint8_t> meanPng(table->meanImage()->begin(), table->meanImage()->end());
    const cv::Mat mean = cv::imdecode(meanPng, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mean.type(), CV_8UC1);
    ASSERT_EQ(mean.size(), cv::Size(kSide, kSide));
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            const double decoded = (mean.at<std::uint8_t>(r, c) - table->offset()) / table->scale();
            EXPECT_NEAR(decoded, ramp(0).at<float>(r, c), 0.5 / table->scale() + 1e-4);
        }
    }
    const std::vector<std::uint8_t> maskPng(table->maskImage()->begin(), table->maskImage()->end());
    EXPECT_EQ(cv::countNonZero(cv::imdecode(maskPng, cv::IMREAD_UNCHANGED) != tile->mask()), 0);
}

TEST_F(Tile0WriterTest, PlaneSavesItsRowInFrequencyOrderAndWidensItsPowerRange) {
    auto writer = std::shared_ptr<Tile0Writer>(makeWriter(prep()));
    Plane plane(writer, kGridT, kGridF, kSide, kSide);
    plane.setTimeIndex(1700000000);
    SpectrumBatchView batch;
    // 8 rows by 24 columns hold three tiles side by side: constant 30 dB, constant 70 dB, and 30
    // dB with one pixel raised to 90.
    batch.power = cv::Mat(kSide, 3 * kSide, CV_32FC1, cv::Scalar(30.0f));
    batch.power.colRange(kSide, 2 * kSide).setTo(70.0f);
    batch.power.at<float>(0, 2 * kSide) = 90.0f;
    batch.mask = cv::Mat(kSide, 3 * kSide, CV_8UC1, cv::Scalar(255));
    batch.startTime = kGridT * 1700000000;
    batch.rowPeriod = 1.0 / kSide;
    // 5 * 800 = 4000 Hz is where tile 5 begins, and 2400 Hz of bandwidth reach to the end of tile
    // 7.
    batch.lowestFreqHz = 5 * kGridF;
    batch.bandwidthHz = 3 * kGridF;
    ASSERT_EQ(plane.addSpectrum(batch, kSide, 0), 0);
    plane.saveTiles();
    EXPECT_FALSE(plane.hasUnsavedTiles());
    // The plane's range joins those of its tiles: 30..30, 70..70 and 30..90 give 30..90.
    EXPECT_DOUBLE_EQ(plane.powerRange().first, 30.0);
    EXPECT_DOUBLE_EQ(plane.powerRange().second, 90.0);
    const auto records = test::read_records<TelMetadatum>(tmmPath());
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i]->fi, 5 + i);
}

// --- data-file roll-over -----------------------------------------------------------------

struct RollOverCase {
    const char* name;
    int limitBeyondTwoTiles;  // data-file limit minus the size of two tiles
    std::uint64_t secondTileFile;
};

class RollOverTest : public Tile0WriterTest, public ::testing::WithParamInterface<RollOverCase> {};

TEST_P(RollOverTest, StartsTheNextFileWhenATileWouldReachTheLimit) {
    // Tiles of equal content and non-zero keys have equal sizes.
    std::uint64_t tileSize = 0;
    {
        test::TempDir probe;
        auto writer = makeWriter(probe.path().string());
        writer->saveTile(filled_tile(1, 1, ramp(0), full_mask()));
        tileSize = writer->getDataPosition();
    }
    auto writer = makeWriter(prep());
    // With 0 extra bytes the second tile would end exactly at the limit and moves to file 1, so
    // the five tiles take five files. With 1 extra byte it fits, and the files hold two, two and
    // one.
    writer->setDataFileLimit(2 * tileSize + GetParam().limitBeyondTwoTiles);
    for (int i = 1; i <= 5; ++i) writer->saveTile(filled_tile(i, 1, ramp(0), full_mask()));

    const auto records = test::read_records<TelMetadatum>(tmmPath());
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]->file, 0u);
    EXPECT_EQ(records[1]->file, GetParam().secondTileFile);
    std::uint64_t expectedFile = 0;
    std::uint64_t expectedStart = 0;
    for (const auto& record : records) {
        // File numbers may go up by one at a time, and a new file starts at offset 0; within a
        // file the tiles lie back to back.
        if (record->file != expectedFile) {
            EXPECT_EQ(record->file, expectedFile + 1);
            EXPECT_EQ(record->startBytes, 0u);
            expectedFile = record->file;
            expectedStart = 0;
        }
        EXPECT_EQ(record->startBytes, expectedStart);
        expectedStart += record->sizeBytes;
        const auto bytes = test::tile_bytes(*record, [&](std::uint64_t n) { return tmsPath(n); });
        Bytes32 digest{};
        blake3_hash(bytes.data(), bytes.size(), digest);
        EXPECT_EQ(digest, record->hash);
    }
    for (std::uint64_t n = 0; n <= expectedFile; ++n) {
        EXPECT_LT(std::filesystem::file_size(tmsPath(n)), 2 * tileSize + GetParam().limitBeyondTwoTiles);
    }
    EXPECT_EQ(writer->getFileIndex(), expectedFile);
    EXPECT_EQ(writer->getDataPath(), tmsPath(expectedFile));
}

INSTANTIATE_TEST_SUITE_P(Cases, RollOverTest,
                         ::testing::Values(RollOverCase{"ReachingTheLimitRollsOver", 0, 1},
                                           RollOverCase{"OneByteBelowStays", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tile0WriterTest, RefusesATileLargerThanADataFile) {
    auto writer = makeWriter(prep());
    // 100 bytes cannot hold a tile even in an empty file, so rolling over would not help and the
    // writer must refuse.
    writer->setDataFileLimit(100);
    EXPECT_THAT([&] { writer->saveTile(filled_tile(1, 1, ramp(0), full_mask())); },
                ThrowsMessage<std::runtime_error>(HasSubstr("does not fit")));
    // No record may be left for a tile whose bytes were never written.
    EXPECT_EQ(std::filesystem::file_size(tmmPath()), 0u);
}

// --- stale files, tampering and checkpoint resume ------------------------------------------

TEST_F(Tile0WriterTest, WriterWithoutCheckpointStartsFromEmptyFiles) {
    std::filesystem::create_directories(fragmented());
    // Leftovers of an earlier run: an index of three whole records and two data files. The size is
    // a multiple of the record size, so nothing about its length gives it away.
    test::write_file_bytes(tmmPath(), std::vector<std::uint8_t>(3 * kMetadatumRecordBytes, 0xab));
    test::write_file_bytes(tmsPath(0), std::vector<std::uint8_t>(5000, 0xcd));
    test::write_file_bytes(tmsPath(1), std::vector<std::uint8_t>(700, 0xef));

    auto writer = makeWriter(prep());
    // A checkpoint taken before any tile already sees empty files.
    EXPECT_EQ(writer->getMetaPosition(), 0u);
    EXPECT_EQ(writer->getMetaHash(), blake3_file_hex(tmmPath()));
    writer->saveTile(filled_tile(3, 4, ramp(0), full_mask()));

    const auto records = test::read_records<TelMetadatum>(tmmPath());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->startBytes, 0u);
    EXPECT_EQ(std::filesystem::file_size(tmsPath(0)), records[0]->sizeBytes);
    EXPECT_FALSE(std::filesystem::exists(tmsPath(1)));
    EXPECT_EQ(writer->getMetaHash(), blake3_file_hex(tmmPath()));
}

TEST_F(Tile0WriterTest, DetectsAMetadataFileChangedBehindItsBack) {
    struct Case {
        const char* name;
        void (*tamper)(const std::string& path);
    };
    // The cases lengthen, empty and overwrite the index. The last one keeps the length, so a size
    // check could not notice it and the digest has to.
    const Case cases[] = {
        {"Appended", [](const std::string& path) { test::append_bytes(path, std::vector<std::uint8_t>(176, 1)); }},
        {"GrownByABit", [](const std::string& path) { test::append_bytes(path, std::vector<std::uint8_t>(5, 1)); }},
        {"Emptied", [](const std::string& path) { std::filesystem::resize_file(path, 0); }},
        {"EarlierRecordOverwritten",
         [](const std::string& path) {
             auto bytes = test::read_file_bytes(path);
             bytes[10] ^= 0xff;
             test::write_file_bytes(path, bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        auto writer = makeWriter(folder.path().string());
        writer->saveTile(filled_tile(1, 1, ramp(0), full_mask()));
        c.tamper(writer->getMetaPath());
        EXPECT_THAT([&] { writer->saveTile(filled_tile(2, 1, ramp(0), full_mask())); },
                    ThrowsMessage<std::runtime_error>(StartsWith("Meta file " + writer->getMetaPath() + " has hash")));
    }
}

// What a resumed writer needs: both paths, how far each file was valid, the number of the data
// file and the index digest up to that point. The data file limit is not part of it.
struct Checkpoint {
    std::string metaPath;
    std::string dataPath;
    std::uint64_t metaPosition;
    std::uint64_t dataPosition;
    std::uint64_t fileIndex;
    std::string hash;
};

Checkpoint take_checkpoint(Tile0Writer& writer) {
    // Filled by position, so the order must follow the struct; swapping the two paths or two of
    // the positions would still compile.
    return {writer.getMetaPath(),     writer.getDataPath(),  writer.getMetaPosition(),
            writer.getDataPosition(), writer.getFileIndex(), writer.getMetaHash()};
}

void restore(Tile0Writer& writer, const Checkpoint& c) {
    writer.loadCheckpoint(c.metaPath, c.dataPath, c.metaPosition, c.dataPosition, c.fileIndex, c.hash);
}

// A run killed after writing tiles past its last checkpoint, then resumed from that
// checkpoint, leaves exactly the files of a run that was never interrupted.
TEST_F(Tile0WriterTest, ResumedRunMatchesAnUninterruptedRun) {
    std::uint64_t tileSize = 0;
    {
        test::TempDir probe;
        auto writer = makeWriter(probe.path().string());
        writer->saveTile(filled_tile(1, 1, ramp(0), full_mask()));
        tileSize = writer->getDataPosition();
    }
    const std::uint64_t limit = 3 * tileSize + 10;  // three tiles per data file
    const auto before = [](Tile0Writer& w) {
        // At three tiles per file, tiles 1 to 3 fill file 0 and tile 4 opens file 1, so the
        // checkpoint falls partway through the second data file.
        for (int i = 1; i <= 4; ++i) w.saveTile(filled_tile(i, 7, ramp(static_cast<float>(i)), full_mask()));
    };
    const auto after = [](Tile0Writer& w) {
        for (int i = 5; i <= 8; ++i) w.saveTile(filled_tile(i, 7, ramp(static_cast<float>(i)), full_mask()));
    };

    test::TempDir uninterrupted;
    {
        auto writer = makeWriter(uninterrupted.path().string());
        writer->setDataFileLimit(limit);
        before(*writer);
        after(*writer);
    }

    Checkpoint checkpoint;
    {
        auto writer = makeWriter(prep());
        writer->setDataFileLimit(limit);
        before(*writer);
        checkpoint = take_checkpoint(*writer);
        // Tiles written after the checkpoint, then the process dies: their bytes, records
        // and a further data file are left behind.
        for (int i = 20; i <= 25; ++i) writer->saveTile(filled_tile(i, 9, ramp(100.0f + i), full_mask()));
        // Shows that the abandoned run went past the checkpoint's file 1, so the resume has to
        // deal with a surplus file as well as surplus bytes.
        ASSERT_TRUE(std::filesystem::exists(tmsPath(2)));
    }
    {
        auto writer = makeWriter(prep());
        // Set again because the checkpoint does not carry it; another limit would roll over at
        // other tiles and the folders would differ.
        writer->setDataFileLimit(limit);
        restore(*writer, checkpoint);
        // The records after the checkpoint must no longer count: the digest goes back to the
        // checkpoint's and grows from there with the next tiles.
        EXPECT_EQ(writer->getMetaHash(), checkpoint.hash);
        after(*writer);
        EXPECT_EQ(writer->getMetaHash(), blake3_file_hex(tmmPath()));
    }

    const auto expected = test::folder_contents(uninterrupted.path() / "fragmented");
    const auto actual = test::folder_contents(fragmented());
    ASSERT_EQ(expected.size(), 4u);  // three data files and the metadata file
    EXPECT_EQ(actual, expected);
}

struct RefusalCase {
    const char* name;
    // Changes the checkpoint or the files before the restore.
    void (*spoil)(Checkpoint& checkpoint, const std::string& tmm, const std::string& tms);
    const char* message;
};

class RestoreRefusalTest : public Tile0WriterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RestoreRefusalTest, RefusesAMismatchAndLeavesTheFilesAlone) {
    Checkpoint checkpoint;
    {
        auto writer = makeWriter(prep());
        for (int i = 1; i <= 3; ++i) writer->saveTile(filled_tile(i, 1, ramp(0), full_mask()));
        checkpoint = take_checkpoint(*writer);
        // Written after the checkpoint, so that a restore which cut the files back before it
        // refused would change them and be caught.
        writer->saveTile(filled_tile(9, 1, ramp(0), full_mask()));
    }
    GetParam().spoil(checkpoint, tmmPath(), tmsPath(0));
    const auto filesBefore = test::folder_contents(fragmented());

    auto writer = makeWriter(prep());
    EXPECT_THAT([&] { restore(*writer, checkpoint); },
                ThrowsMessage<std::runtime_error>(StartsWith(GetParam().message)));
    // This also means that constructing a writer must leave old files alone; they are emptied once
    // a run starts without a checkpoint, as WriterWithoutCheckpointStartsFromEmptyFiles shows.
    EXPECT_EQ(test::folder_contents(fragmented()), filesBefore);
}

// The cases cover wrong paths, an index whose digest over the checkpoint's length no longer
// matches, a position that is not a whole number of records, and a data file that is too short.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRefusalTest,
    ::testing::Values(
        RefusalCase{"OtherDataFile",
                    [](Checkpoint& c, const std::string&, const std::string&) { c.dataPath = "/elsewhere/x-1.tms"; },
                    "Checkpoint file has tms file /elsewhere/x-1.tms but expected"},
        RefusalCase{"OtherMetaFile",
                    [](Checkpoint& c, const std::string&, const std::string&) { c.metaPath = "/elsewhere/x.tmm"; },
                    "Checkpoint file has meta file /elsewhere/x.tmm but expected"},
        RefusalCase{"MetaChangedBeforeThePosition",
                    [](Checkpoint&, const std::string& tmm, const std::string&) {
                        auto bytes = test::read_file_bytes(tmm);
                        bytes[100] ^= 0xff;
                        test::write_file_bytes(tmm, bytes);
                    },
                    "Checkpoint file has meta file"},
        RefusalCase{"MetaShorterThanThePosition",
                    [](Checkpoint&, const std::string& tmm, const std::string&) {
                        std::filesystem::resize_file(tmm, 100);
                    },
                    "Checkpoint file has meta file"},
        RefusalCase{"MetaPositionInsideARecord",
                    [](Checkpoint& c, const std::string&, const std::string&) { c.metaPosition -= 8; },
                    "Checkpoint position"},
        RefusalCase{"DataShorterThanThePosition",
                    [](Checkpoint&, const std::string&, const std::string& tms) {
                        // The index is left intact, so its checks pass and the refusal comes from
                        // the data file.
                        std::filesystem::resize_file(tms, 10);
                    },
                    "Failed to seek to position"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tile0WriterTest, MetaHashMismatchNamesTheComputedAndExpectedDigests) {
    Checkpoint checkpoint;
    {
        auto writer = makeWriter(prep());
        writer->saveTile(filled_tile(1, 1, ramp(0), full_mask()));
        checkpoint = take_checkpoint(*writer);
    }
    const std::string actual = checkpoint.hash;
    // 64 characters, the length of a 32-byte digest in hex, so the value is what fails and not the
    // format.
    checkpoint.hash = std::string(64, '0');
    auto writer = makeWriter(prep());
    // Unlike the prefix match in RestoreRefusalTest, Eq fixes the whole text, with the computed
    // digest before the expected one.
    EXPECT_THAT([&] { restore(*writer, checkpoint); },
                ThrowsMessage<std::runtime_error>(testing::Eq("Checkpoint file has meta file " + tmmPath() +
                                                              " with tmm hash " + actual + " but expected " +
                                                              checkpoint.hash)));
}

}  // namespace
}  // namespace telmora
