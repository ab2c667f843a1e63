/*
 * Drives Tile0Merger over real files: a test writes fragment tiles and index records below a
 * temporary folder, stores the index digests in the shared metadata record, runs the merge and
 * reads the merged files back. Each run gets a new merger, so what one run hands to the next
 * passes through that record and the files on disk, among them a checkpoint. Fragments come first,
 * then sealing, then merging; some tests damage the files in between to pin down the refusal.
 */
#include "server/pipeline/merge/tile0_merger.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/storage/cipher.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "spectrogram_tile_generated.h"
#include "tests/support/file_contents.h"
#include "tests/support/level0_fragments.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

constexpr int kSize = 8;  // tiles of 8 x 8 pixels

// A stored pixel p stands for (p - offset) / scale dB, so with scale 2 and offset -3 a pixel of 20
// means 11.5 dB.
std::string make_tile(std::int64_t ti, std::int64_t fi, const cv::Mat& pixels, const cv::Mat& mask, float scale,
                      float offset) {
    return test::level0_tile_bytes(ti, fi, pixels, mask, scale, offset);
}

struct MergedTile {
    float scale = 0;
    float offset = 0;
    cv::Mat mean;
    cv::Mat peak;
    cv::Mat mask;
};

class Tile0MergerTest : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        record = std::make_shared<TMCMetadata>(std::vector<IQFile>{IQFile("a.raw", "00")}, false, false, false, 0, 16,
                                               8, TileSize{kSize, kSize}, 1000.0, 0.5);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // generated key and IV.
        ASSERT_TRUE(generate_key_and_iv(record->encryption_key, record->encryption_iv));
        prep = (tmp / "prep").string();
        fs::create_directories(prep);
        fragments = std::make_unique<test::Level0Fragments>(prep, record->basename);
    }

    // Stage 1 leaves the fragmented digests in the record.
    void sealFragments() {
        // The last path argument selects the fragmented file when true and the merged one when
        // false. A finished merge puts the merged index's digest into this same field, so a test
        // that needs the fragmented digest again has to keep a copy.
        record->tmmHash = blake3_file_hex(tmm_path(prep, record->basename, true));
        if (record->enableIQ) {
            record->iqmHash = blake3_file_hex(iqm_path(prep, record->basename, true));
        }
    }

    struct Outcome {
        bool stopped = false;
        double value = 0.0;
    };

    // The hook runs between construction and process(), where tests lower the data file limit or
    // ask for a stop. An empty std::function converts to false and is skipped. Exceptions from
    // process() reach the caller, which the refusal tests rely on.
    Outcome merge(const std::function<void(Tile0Merger&)>& before = {}) {
        Tile0Merger merger(prep, prep, record);
        if (before) before(merger);
        StageProgress progress;
        merger.process(progress);
        return Outcome{progress.stopped, progress.value};
    }

    std::vector<std::shared_ptr<TelMetadatum>> mergedRecords() const {
        const std::string bytes = test::read_file_text(tmm_path(prep, record->basename, false));
        std::vector<std::shared_ptr<TelMetadatum>> out;
        // The condition demands a whole record, so leftover bytes at the end are ignored and an
        // empty file gives an empty vector.
        for (std::size_t at = 0; at + kMetadatumRecordBytes <= bytes.size(); at += kMetadatumRecordBytes) {
            MetadatumRecord r{};
            std::copy_n(bytes.data() + at, kMetadatumRecordBytes, r.begin());
            out.push_back(TelMetadatum::from_record(r));
        }
        return out;
    }

    std::string mergedBytes(const TelMetadatum& m) const {
        return test::read_file_text(tms_path(prep, record->basename, m.file, false)).substr(m.startBytes, m.sizeBytes);
    }

    MergedTile decode(const TelMetadatum& m) const {
        // GetRoot returns a pointer into this buffer, so the string must outlive the decoding. The
        // result holds decoded matrices and plain floats and can leave the function.
        const std::string bytes = mergedBytes(m);
        const auto* tile = flatbuffers::GetRoot<fb::SpectrogramTile>(bytes.data());
        const auto plane = [](const flatbuffers::Vector<std::uint8_t>* v) {
            return cv::imdecode(cv::Mat(1, static_cast<int>(v->size()), CV_8UC1, const_cast<std::uint8_t*>(v->data())),
                                cv::IMREAD_GRAYSCALE);
        };
        return MergedTile{tile->scale(), tile->offset(), plane(tile->meanImage()), plane(tile->peakImage()),
                          plane(tile->maskImage())};
    }

    // Declared first and so destroyed last, after the fragment builder that was given a path
    // inside it.
    test::TempDir tmp;
    std::shared_ptr<TMCMetadata> record;
    std::string prep;
    std::unique_ptr<test::Level0Fragments> fragments;
};

cv::Mat filled(int value) {
    return cv::Mat(kSize, kSize, CV_8UC1, cv::Scalar(value));
}

TEST_F(Tile0MergerTest, SingleTilesAreCopiedAndIndexedInKeyOrder) {
    // Written out of order across two fragment data files.
    const std::string a = make_tile(3, 7, filled(10), filled(255), 1.0f, 0.0f);
    // Shares ti 1 with the next tile and is added before it, so the result depends on fi as second
    // sort key.
    const std::string b = make_tile(1, 9, filled(20), filled(255), 2.0f, -3.0f);
    const std::string c = make_tile(1, 8, filled(30), filled(255), 1.0f, 5.0f);
    fragments->addTile(3, 7, a, 0);
    fragments->addTile(1, 9, b, 1);
    fragments->addTile(1, 8, c, 0);
    sealFragments();

    const Outcome progress = merge();
    EXPECT_FALSE(progress.stopped);
    EXPECT_DOUBLE_EQ(progress.value, 100.0);

    const auto merged = mergedRecords();
    ASSERT_EQ(merged.size(), 3u);
    const std::vector<std::pair<std::int64_t, std::int64_t>> keys{{1, 8}, {1, 9}, {3, 7}};
    const std::vector<const std::string*> bytes{&c, &b, &a};
    // Merged tiles must lie back to back: the first starts at 0, the second at the size of c, the
    // third after c and b.
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i]->ti, keys[i].first);
        EXPECT_EQ(merged[i]->fi, keys[i].second);
        EXPECT_EQ(merged[i]->file, 0u);
        EXPECT_EQ(merged[i]->startBytes, position);
        EXPECT_EQ(mergedBytes(*merged[i]), *bytes[i]) << "tile " << i << " must be copied byte for byte";
        position += merged[i]->sizeBytes;
    }
    EXPECT_EQ(record->tmmHash, blake3_file_hex(tmm_path(prep, record->basename, false)));
}

TEST_F(Tile0MergerTest, BlendsATileSplitAcrossPassesByItsMasks) {
    cv::Mat leftMask = filled(0);
    leftMask.colRange(0, kSize / 2).setTo(255);
    // The exact complement, so a pixel is covered by one fragment and never by both.
    const cv::Mat rightMask = 255 - leftMask;
    // First fragment: 100 dB on the left ((p - offset) / scale with p 100, scale 2, offset -100).
    fragments->addTile(4, 2, make_tile(4, 2, filled(100), leftMask, 2.0f, -100.0f));
    // Second fragment: 50 dB on the right.
    fragments->addTile(4, 2, make_tile(4, 2, filled(50), rightMask, 1.0f, 0.0f));
    sealFragments();
    merge();

    const auto merged = mergedRecords();
    ASSERT_EQ(merged.size(), 1u);
    const MergedTile tile = decode(*merged[0]);
    // The decoded values span 50 to 100 dB and are stretched over the byte range: scale 255 / 50 =
    // 5.1, offset -50 * 5.1 = -255. The left half becomes 100 * 5.1 - 255 = 255, the right half 50
    // * 5.1 - 255 = 0.
    EXPECT_FLOAT_EQ(tile.scale, 255.0f / 50.0f);
    EXPECT_FLOAT_EQ(tile.offset, -50.0f * (255.0f / 50.0f));
    EXPECT_EQ(cv::countNonZero(tile.mask != 255), 0);
    EXPECT_EQ(cv::countNonZero(tile.mean.colRange(0, kSize / 2) != 255), 0) << "left keeps the first fragment";
    EXPECT_EQ(cv::countNonZero(tile.mean.colRange(kSize / 2, kSize) != 0), 0) << "right keeps the second";
    EXPECT_EQ(cv::countNonZero(tile.mean != tile.peak), 0);
}

TEST_F(Tile0MergerTest, HalfCoveredPixelsAverageAndBecomeCovered) {
    cv::Mat first = filled(60);
    // One lower pixel gives the result a range; without it all means would be 70 and there would
    // be no width to stretch.
    first.at<std::uint8_t>(0, 0) = 40;
    const cv::Mat second = filled(80);
    // Equal masks give both fragments the same weight: (40 + 80) / 2 = 60 at (0, 0) and (60 + 80)
    // / 2 = 70 elsewhere.
    fragments->addTile(0, 0, make_tile(0, 0, first, filled(128), 1.0f, 0.0f));
    fragments->addTile(0, 0, make_tile(0, 0, second, filled(128), 1.0f, 0.0f));
    sealFragments();
    merge();

    const auto merged = mergedRecords();
    ASSERT_EQ(merged.size(), 1u);
    const MergedTile tile = decode(*merged[0]);
    // Means 60 at (0, 0) and 70 elsewhere: the range 60..70 maps onto 0..255.
    EXPECT_FLOAT_EQ(tile.scale, 25.5f);
    EXPECT_EQ(tile.mean.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(cv::countNonZero(tile.mean == 255), kSize * kSize - 1);
    // 128 + 128 is 256, one more than a byte holds, so coverage has to saturate at 255; wrapping
    // would leave 0.
    EXPECT_EQ(cv::countNonZero(tile.mask != 255), 0);
}

TEST_F(Tile0MergerTest, RepeatedIQTilesAreWrittenOnce) {
    record->enableIQ = true;
    // IQ tiles alone are not enough: an empty tmm index is an error, as NoFragmentsIsAnError
    // shows.
    fragments->addTile(0, 0, make_tile(0, 0, filled(1), filled(255), 1.0f, 0.0f));
    fragments->addIQTile(2, 0, 0, 5, "first copy");
    fragments->addIQTile(1, 0, 0, 5, "other tile");
    fragments->addIQTile(2, 0, 0, 5, "second copy");
    sealFragments();
    const Outcome progress = merge();
    EXPECT_DOUBLE_EQ(progress.value, 100.0);
    // The key starting with 1 sorts before the one starting with 2, and of the two equal keys the
    // tile added first stays.
    EXPECT_EQ(test::read_file_text(iqs_path(prep, record->basename, 0, false)), "other tilefirst copy");
    EXPECT_EQ(test::read_file_text(iqm_path(prep, record->basename, false)).size(), 2 * kMetadatumRecordBytes);
    EXPECT_EQ(record->iqmHash, blake3_file_hex(iqm_path(prep, record->basename, false)));
    // Each merged record carries the digest of its own tile's bytes.
    const auto merged = loadIQM(iqm_path(prep, record->basename, false), false, nullptr, 0, "");
    ASSERT_EQ(merged->size(), 2u);
    const std::string data = test::read_file_text(iqs_path(prep, record->basename, 0, false));
    for (const auto& tile : *merged) {
        const std::string bytes = data.substr(tile->startBytes, tile->sizeBytes);
        Bytes32 digest{};
        blake3_hash(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest);
        EXPECT_EQ(hash_differs(digest, tile->hash), 0) << tile->key_string() << " " << bytes;
    }
}

TEST_F(Tile0MergerTest, ChangedFragmentBytesAreRefused) {
    struct Case {
        const char* name;
        // One fragment for a key takes the copy path and two take the blend path; both have to
        // check the bytes they read.
        int copies;
        bool iq;  // the changed byte is in an IQ tile
        const char* message;
    };
    const Case cases[] = {
        {"copied", 1, false,
         ".tms changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
         "delete the current state."},
        {"blended", 2, false,
         ".tms data changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled "
         "to delete the current state."},
        {"iq", 1, true,
         ".iqs changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
         "delete the current state."},
    };
    for (const Case& c : cases) {
        // Removes the fragments, merged files and checkpoint of the previous case; a leftover
        // checkpoint could make the merge skip its work.
        fs::remove_all(prep);
        fs::create_directories(prep);
        record->enableIQ = c.iq;
        for (int i = 0; i < c.copies; ++i) {
            fragments->addTile(0, 0, make_tile(0, 0, filled(10 + i), filled(255), 1.0f, 0.0f));
        }
        if (c.iq) {
            fragments->addIQTile(0, 0, 0, 0, "an IQ tile of thirty-two bytes..");
            fragments->addIQTile(1, 0, 0, 0, "the IQ tile after the first one");
        }
        // Sealed before the damage, which touches the data file alone. The index still matches its
        // digest, so the refusal must come from the tile's own digest.
        sealFragments();
        // Flip one byte of the first tile after its record was written.
        const std::string data =
            c.iq ? iqs_path(prep, record->basename, 0, true) : tms_path(prep, record->basename, 0, true);
        std::fstream f(data, std::ios::binary | std::ios::in | std::ios::out);
        // Offset 20 lies inside the first IQ text, which is 32 characters long, so the second IQ
        // tile stays intact.
        f.seekp(20);
        f.put('\x7f');
        f.close();
        try {
            merge();
            ADD_FAILURE() << c.name << ": expected a refusal";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

// A fragment index whose record points outside its data file (a writer that died between
// the record and the bytes, or damage) is refused before a buffer is sized from it.
TEST_F(Tile0MergerTest, IndexRangesOutsideTheirDataFileAreRefusedBeforeReading) {
    struct Case {
        const char* name;
        bool iq;
        std::uint64_t start_after_end;  // start of the bad record, counted from the data file's end
        std::uint64_t size;
    };
    // The first and third ranges begin right at the end of the file and claim kMaxTileBytes; the
    // second is tiny but starts 8 bytes too far. For a 1000-byte file it claims bytes 1008 to
    // 1011.
    const Case cases[] = {
        {"HugeTile", false, 0, kMaxTileBytes},
        {"StartPastTheEnd", false, 8, 4},
        {"HugeIQTile", true, 0, kMaxTileBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep);
        fs::create_directories(prep);
        record->enableIQ = c.iq;
        fragments->addTile(0, 0, make_tile(0, 0, filled(10), filled(255), 1.0f, 0.0f));
        if (c.iq) fragments->addIQTile(0, 0, 0, 0, "iq bytes");
        const std::string& base = record->basename;
        const std::string data = c.iq ? iqs_path(prep, base, 0, true) : tms_path(prep, base, 0, true);
        const std::string index = c.iq ? iqm_path(prep, base, true) : tmm_path(prep, base, true);
        const std::uint64_t length = fs::file_size(data);
        MetadatumRecord bad{};
        if (c.iq) IQMetadatum(1, 0, 0, 0, length + c.start_after_end, c.size, 0, Bytes32{}).serialize(bad);
        else TelMetadatum(1, 0, 0, 0, length + c.start_after_end, c.size, 0, Bytes32{}).serialize(bad);
        // The temporary stream closes at the end of the statement, so the record is on disk before
        // sealFragments hashes the index. Sealing afterwards keeps the digest valid and leaves the
        // range check as the reason for refusal.
        std::ofstream(index, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(bad.data()), bad.size());
        sealFragments();
        try {
            merge();
            ADD_FAILURE() << "expected a refusal";
        } catch (const std::runtime_error& e) {
            const std::string wanted = "lie outside data file " + data + " of " + std::to_string(length) + " bytes";
            EXPECT_NE(std::string(e.what()).find(wanted), std::string::npos) << e.what();
        }
    }
}

TEST_F(Tile0MergerTest, ADataFileThatWouldReachTheLimitStartsTheNext) {
    const std::string a = make_tile(0, 0, filled(10), filled(255), 1.0f, 0.0f);
    const std::string b = make_tile(0, 1, filled(20), filled(255), 1.0f, 0.0f);
    fragments->addTile(0, 0, a);
    fragments->addTile(0, 1, b);
    sealFragments();
    // The second tile would end exactly at the limit, and that already counts as too much: a file
    // must stay below it, so b starts file 1.
    merge([&](Tile0Merger& m) { m.setDataFileLimit(a.size() + b.size()); });
    const auto merged = mergedRecords();
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0]->file, 0u);
    EXPECT_EQ(merged[1]->file, 1u);
    EXPECT_EQ(merged[1]->startBytes, 0u);
    EXPECT_EQ(mergedBytes(*merged[1]), b);
}

TEST_F(Tile0MergerTest, StopLeavesTheMergeIncompleteAndARerunRedoesIt) {
    for (int fi = 0; fi < 4; ++fi) {
        fragments->addTile(0, fi, make_tile(0, fi, filled(10 + fi), filled(255), 1.0f, 0.0f));
    }
    // A second fragment for fi 2 makes the rerun blend one tile as well as copy the other three.
    fragments->addTile(0, 2, make_tile(0, 2, filled(40), filled(200), 1.0f, 0.0f));
    sealFragments();
    const std::string fragmentedHash = record->tmmHash;

    const Outcome stopped = merge([](Tile0Merger& m) { m.request_stop(); });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_LT(stopped.value, 100.0);

    // The rerun takes the fragmented digest from the stage-2 checkpoint, not the record.
    const Outcome done = merge();
    EXPECT_FALSE(done.stopped);
    const std::string firstRun = test::read_file_text(tms_path(prep, record->basename, 0, false));
    const std::string firstMeta = test::read_file_text(tmm_path(prep, record->basename, false));
    EXPECT_EQ(mergedRecords().size(), 4u);

    // Complete: a further run touches nothing.
    fs::remove(tms_path(prep, record->basename, 0, false));
    // The merged data file was just deleted as a probe: a run that did any merging would write it
    // again. The capture has to exist before the merge to see its log line.
    test::ScopedLogCapture capture("Stage2", spdlog::level::info);
    merge();
    EXPECT_TRUE(capture.contains("Checkpoint indicates that merge is complete"));
    EXPECT_FALSE(fs::exists(tms_path(prep, record->basename, 0, false)));

    // From scratch with the stage-1 digest gives the same bytes.
    fs::remove(chk_path(prep, record->basename));
    // Without a checkpoint the merger goes by the record, which now holds the merged digest, so
    // the fragmented one has to be put back.
    record->tmmHash = fragmentedHash;
    merge();
    EXPECT_EQ(test::read_file_text(tms_path(prep, record->basename, 0, false)), firstRun);
    EXPECT_EQ(test::read_file_text(tmm_path(prep, record->basename, false)), firstMeta);
}

TEST_F(Tile0MergerTest, AnEmptyStoredIQDigestIsRefused) {
    record->enableIQ = true;
    fragments->addTile(0, 0, make_tile(0, 0, filled(1), filled(255), 1.0f, 0.0f));
    fragments->addIQTile(0, 0, 0, 0, "iq");
    // Set by hand because sealFragments would also fill iqmHash.
    record->tmmHash = blake3_file_hex(tmm_path(prep, record->basename, true));
    record->iqmHash.clear();
    // The stopped run leaves a checkpoint that carries the empty digest; it is the second run,
    // reading it back, that must refuse. This first run is outside the try block and has to return
    // normally.
    merge([](Tile0Merger& m) { m.request_stop(); });
    try {
        merge();
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Fragmented iqm hash is empty");
    }
}

TEST_F(Tile0MergerTest, NoFragmentsIsAnError) {
    fs::create_directories(fs::path(prep) / kFragmentedDirName);
    std::ofstream(tmm_path(prep, record->basename, true));
    // The digest of the empty file is valid, so the failure comes from finding no records rather
    // than from a mismatch.
    sealFragments();
    try {
        merge();
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to read anything from file tmm");
    }
}

}  // namespace
}  // namespace telmora
