/*
 * Runs the pyramid stage, TilerN, over small level-0 collections in temporary folders and judges
 * it by the metadata and data files it leaves behind. A test writes level 0, passes the
 * collection's metadata object to run_stage3, then reads the records back and compares them with
 * the plan, with recomputed pixels or with the files of an uninterrupted reference run.
 * Interrupted runs are made repeatable by a log sink that asks the tiler to stop at a chosen log
 * line, after which the metadata is read again from disk before the next run. The loggers are
 * shared through the spdlog registry, so what one run attaches to them has to be removed before
 * that run ends. The last group of tests builds the tiler without a limit, so that its budget
 * comes from the global configuration.
 */
#include "server/pipeline/pyramid/tiler_n.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "common/config.h"
#include "common/constants.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"
#include "server/pipeline/pyramid/pyramid_plan.h"
#include "server/pipeline/pyramid/tile_reduction.h"
#include "tests/support/file_contents.h"
#include "tests/support/level0_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

constexpr TileSize kTileSize{8, 4};  // 8 columns (frequency) by 4 rows (time)

// Memory limit in GB that holds `tiles` decoded tiles of kTileSize.
float budget_for_tiles(double tiles) {
    // The extra half tile keeps the narrowing to float from pushing the budget just below a whole
    // number of tiles. For 40 tiles this is 40.5 * 8 * 4 * 9 = 11664 bytes, or about 1.17e-5 GB,
    // which still holds 40 whole tiles of 288 bytes and not 41.
    return static_cast<float>((tiles + 0.5) * kTileSize.width * kTileSize.height * 9 / 1e9);
}

// Requests a stop from inside the stage, on its own thread, when a log line containing
// `fragment` has been seen `count` times: a deterministic point in the run.
class StopAtLogLine : public spdlog::sinks::base_sink<std::mutex> {
public:
    StopAtLogLine(std::string fragment, int count) : fragment_(std::move(fragment)), count_(count) {}
    // Called while base_sink holds its non-recursive mutex, so the callback must not log through a
    // logger that carries this sink, or it would deadlock.
    std::function<void()> onReached;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is not null-terminated, so the view needs its explicit length.
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // The order of the conditions matters: the counter goes down only for a matching line. It
        // passes zero once, so with a count of 3 the third match fires, and later matches make it
        // negative and do nothing.
        if (text.find(fragment_) != std::string_view::npos && --count_ == 0 && onReached) onReached();
    }
    void flush_() override {}

private:
    std::string fragment_;
    int count_;
};

struct StopPoint {
    std::string fragment;
    // Has to be at least 1 to take effect: a count of 0 becomes -1 at the first match and the stop
    // is not requested.
    int count = 0;
};

struct RunResult {
    std::int64_t fileIndex = 0;
    double progress = 0.0;
    // Taken from the progress object's checkpoint counter, so it counts saves rather than tiles.
    std::uint64_t piles = 0;
    bool stopped = false;
    std::uint64_t maxTilesPerChunk = 0;
    std::size_t peakDecodedTiles = 0;
};

// Runs the stage once, to its end or to the stop point, and copies out the figures the tests check
// before the tiler goes away. The metadata object is shared with the tiler, so callers see
// afterwards what the run changed in it, such as the zoom limits and the file hash.
RunResult run_stage3(const fs::path& dir, const std::shared_ptr<TMCMetadata>& metadata, float budgetGB,
                     const std::optional<StopPoint>& stop = std::nullopt) {
    test::register_test_loggers();
    TilerN tiler(metadata, dir.string(), budgetGB);
    std::shared_ptr<StopAtLogLine> sink;
    // Both loggers get the same sink, so one counter covers the lines of both. It is attached
    // after the tiler is built, so lines logged by the constructor do not count.
    std::vector<std::shared_ptr<spdlog::logger>> loggers{spdlog::get("Stage3"), spdlog::get("Stage3Writer")};
    if (stop) {
        sink = std::make_shared<StopAtLogLine>(stop->fragment, stop->count);
        // Captures the local tiler by reference, so the sink must be off the loggers before this
        // function returns or throws.
        sink->onReached = [&tiler] { tiler.request_stop(); };
        for (auto& logger : loggers) logger->sinks().push_back(sink);
    }
    StageProgress progress;
    RunResult result;
    try {
        result.fileIndex = tiler.process(progress);
    } catch (...) {
        if (sink) {
            // The registry keeps the loggers alive beyond this call. A sink left on them would
            // hold a reference to a destroyed tiler and could fire during a later test.
            for (auto& logger : loggers) std::erase(logger->sinks(), sink);
        }
        throw;
    }
    if (sink) {
        for (auto& logger : loggers) std::erase(logger->sinks(), sink);
    }
    result.progress = progress.value.load();
    result.piles = progress.checkpoints.load();
    result.stopped = progress.stopped.load();
    result.maxTilesPerChunk = tiler.maxTilesPerChunk();
    result.peakDecodedTiles = tiler.peakDecodedTiles();
    return result;
}

// The collection record as the engine has it when it resumes: read back from the details file.
std::shared_ptr<TMCMetadata> reread_metadata(const fs::path& dir, const TMCMetadata& original) {
    // The key and the initialisation vector are taken from the earlier record, which is why a
    // resume needs that object as well as the folder.
    auto collection = read_collection_details(tmc_path(dir.string(), original.basename), spdlog::get("Stage3"),
                                              &original.encryption_key, &original.encryption_iv);
    if (!collection) throw std::runtime_error("details file unreadable");
    return collection->metadata;
}

// Every record of the finished metadata file: its keys are unique (loadTMM refuses
// duplicates), the file hash is the record's tmmHash, and each tile's bytes verify and
// carry the record's keys. Returns the records.
std::shared_ptr<TelMetadatumSet> verify_collection(const fs::path& dir, const TMCMetadata& metadata) {
    // The checks are EXPECT rather than ASSERT, so one bad record does not hide the others. ASSERT
    // could not be used here in any case, since it returns without a value and this function
    // returns the records.
    const std::string metaPath = tmm_path(dir.string(), metadata.basename, false);
    EXPECT_EQ(metadata.tmmHash, blake3_file_hex(metaPath));
    auto records = loadTMM(metaPath, false, spdlog::get("Stage3"), 0, metadata.tmmHash);
    // With fixed-size records this rules out a partial record at the end as well as records that
    // the loaded set does not show.
    EXPECT_EQ(fs::file_size(metaPath), records->size() * kMetadatumRecordBytes);
    std::map<std::uint64_t, std::uint64_t> fileEnds;
    for (const auto& record : *records) {
        const std::string bytes = test::read_file_text(tms_path(dir.string(), metadata.basename, record->file, false));
        EXPECT_LE(record->stopByte, bytes.size()) << record->to_string();
        // The pointer arithmetic and the hash below would otherwise read past the end of the
        // string. The skipped record also leaves fileEnds untouched.
        if (record->stopByte > bytes.size()) continue;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + record->startBytes;
        Bytes32 digest{};
        blake3_hash(data, record->sizeBytes, digest);
        // hash_differs gives 0 when the digests are equal.
        EXPECT_EQ(hash_differs(digest, record->hash), 0) << record->to_string();
        const fb::SpectrogramTile* tile = verified_spectrogram_tile(data, record->sizeBytes);
        EXPECT_NE(tile, nullptr) << record->to_string();
        if (tile != nullptr) {
            EXPECT_EQ(tile->ti(), record->ti);
            EXPECT_EQ(tile->fi(), record->fi);
            EXPECT_EQ(tile->tz(), record->tz);
            EXPECT_EQ(tile->fz(), record->fz);
        }
        // Records come in key order and not in file order, so the end of each data file is the
        // largest stop offset seen. A missing map entry starts at 0.
        fileEnds[record->file] = std::max(fileEnds[record->file], record->stopByte);
    }
    // No bytes of an earlier run are left behind the last tile.
    for (const auto& [file, end] : fileEnds) {
        EXPECT_EQ(fs::file_size(tms_path(dir.string(), metadata.basename, file, false)), end) << "data file " << file;
    }
    return records;
}

// Reduces records to their keys, so that two collections can be compared without regard to hashes,
// offsets or file numbers.
std::set<std::string> key_texts(const TelMetadatumSet& records) {
    std::set<std::string> keys;
    for (const auto& r : records) keys.insert(r->key_string());
    return keys;
}

// The tiles a finished pyramid must hold: level 0 and the plan.
std::set<std::string> expected_keys(const std::vector<test::Level0TileKey>& level0) {
    // The expected set comes from plan_tiles, so the comparison shows whether the stage wrote what
    // the planner lists, not whether that list is right. The zoom limits are checked separately,
    // against the numbers written in each PyramidCase.
    TelMetadatumSet existing;
    for (const auto& k : level0) existing.insert(std::make_shared<TelMetadatum>(k.ti, k.fi, 0, 0));
    const Level0Ranges ranges = find_level0_ranges(existing);
    auto plan = plan_tiles(existing, max_zoom(ranges.minTi, ranges.maxTi), max_zoom(ranges.minFi, ranges.maxFi),
                           *spdlog::get("Stage3"));
    // The metadata file holds the level-0 records next to the generated ones, so they belong in
    // the expected set too.
    plan->insert(existing.begin(), existing.end());
    return key_texts(*plan);
}

// Works on its own copy of the list. A key that is not in the list leaves it unchanged.
std::vector<test::Level0TileKey> without(std::vector<test::Level0TileKey> keys, test::Level0TileKey gone) {
    std::erase_if(keys, [&](const auto& k) { return k.ti == gone.ti && k.fi == gone.fi; });
    return keys;
}

struct PyramidCase {
    const char* name;
    std::vector<test::Level0TileKey> level0;
    // A double, so that a case can ask for less than one tile.
    double budgetTiles;
    std::int64_t maxTimeZoom;
    std::int64_t maxFreqZoom;
};

class PyramidTest : public ::testing::TestWithParam<PyramidCase> {};

TEST_P(PyramidTest, EveryPlannedTileIsWrittenWithinTheBudget) {
    const auto& c = GetParam();
    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), c.level0, kTileSize);
    const RunResult result = run_stage3(dir.path(), metadata, budget_for_tiles(c.budgetTiles));

    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.progress, 100.0);
    // Holds for the smallest budget as well: 0.01 tiles gives 0.51 * 288, about 147 bytes, which
    // is less than one tile, and the limit still has to come out at the minimum or above.
    EXPECT_GE(result.maxTilesPerChunk, kMinTilesPerPile);
    // The limit is checked against the peak the tiler itself recorded during the run, not against
    // an estimate.
    EXPECT_LE(result.peakDecodedTiles, result.maxTilesPerChunk);
    EXPECT_EQ(metadata->maxTimeZoom, c.maxTimeZoom);
    EXPECT_EQ(metadata->maxFreqZoom, c.maxFreqZoom);
    const auto records = verify_collection(dir.path(), *metadata);
    EXPECT_EQ(key_texts(*records), expected_keys(c.level0));
}

// The last two numbers of a case are the expected zoom limits in time and frequency. They follow
// the span of the indices: 8 wide gives 1, 9 gives 2 and 17 gives 3. Gaps do not lower them, as
// SparseWithGaps shows: it has only five tiles, but its time indices run from 0 to 16, so the time
// limit is 3.
INSTANTIATE_TEST_SUITE_P(
    GridsAndBudgets, PyramidTest,
    ::testing::Values(
        PyramidCase{"EightByEightAmpleBudget", test::level0_grid(0, 8, 0, 8), 1000, 1, 1},
        PyramidCase{"EightByEightSmallestBudget", test::level0_grid(0, 8, 0, 8), 3, 1, 1},
        PyramidCase{"BudgetBelowOneParentIsRaised", test::level0_grid(0, 8, 0, 8), 0.01, 1, 1},
        PyramidCase{"DeepTimeFourTiles", test::level0_grid(100, 9, 0, 5), 4, 2, 1},
        PyramidCase{"DeepTimeSevenTiles", test::level0_grid(100, 9, 0, 5), 7, 2, 1},
        PyramidCase{"DeepTimeTwentyTiles", test::level0_grid(100, 17, 0, 9), 50, 3, 2},
        PyramidCase{"DeepTimeAmple", test::level0_grid(100, 17, 0, 9), 10000, 3, 2},
        PyramidCase{"SparseWithGaps", {{0, 0}, {9, 0}, {9, 5}, {3, 4}, {16, 1}}, 5, 3, 1},
        PyramidCase{"FrequencyOnly", test::level0_grid(0, 1, 0, 16), 3, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PyramidTest, SingleTilePlansNothing) {
    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), {{5, 5}}, kTileSize);
    // A stale value, so that the later check for 0 proves the stage sets the limit even when it
    // has nothing to generate.
    metadata->maxTimeZoom = 7;
    const std::string before = test::read_file_text(tmm_path(dir.path().string(), metadata->basename, false));
    const RunResult result = run_stage3(dir.path(), metadata, budget_for_tiles(100));
    EXPECT_EQ(result.piles, 0u);
    EXPECT_EQ(metadata->maxTimeZoom, 0);
    EXPECT_EQ(metadata->maxFreqZoom, 0);
    // With no parent to write, the metadata file has to stay as it was, byte for byte.
    EXPECT_EQ(test::read_file_text(tmm_path(dir.path().string(), metadata->basename, false)), before);
}

// Independent recomputation of a parent pixel from its level-0 children in double precision.
struct ExpectedPixel {
    // Kept in linear power because averaging is done there; averaging decibel values would give a
    // different result.
    double mean = 0.0;  // linear
    double peak = 0.0;
    int mask = 0;
};

ExpectedPixel level0_linear(const std::vector<test::Level0TileKey>& level0, std::int64_t ti, std::int64_t fi, int r,
                            int c) {
    // Undoes the storage mapping pixel = dB * scale + offset, then dB = kDecibelFactor *
    // ln(power). Level 0 has a single value per pixel here, so mean and peak start out equal.
    for (const auto& k : level0) {
        if (k.ti == ti && k.fi == fi) {
            const double db = (test::level0_power_pixel(ti, fi, r, c) - static_cast<double>(test::level0_offset(ti, fi))) /
                              static_cast<double>(test::level0_scale(ti, fi));
            const double linear = std::exp(db / static_cast<double>(kDecibelFactor));
            return {linear, linear, test::level0_mask_pixel(ti, fi, r, c)};
        }
    }
    return {};  // absent child: power 0, mask 0
}

// Each case sets exactly one of tz and fz to 1 and the other to 0. The test relies on this, since
// it takes both children straight from level 0.
struct ParentCase {
    const char* name;
    std::int64_t ti, fi, tz, fz;
};

class ParentFromChildrenTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentFromChildrenTest, MeanPeakAndMaskFollowTheChildren) {
    const auto& c = GetParam();
    // Level-0 tile (5, 3) is missing, so some parents have one child only.
    const auto level0 = without(test::level0_grid(0, 8, 0, 8), {5, 3});
    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), level0, kTileSize);
    run_stage3(dir.path(), metadata, budget_for_tiles(1000));

    const auto records = loadTMM(tmm_path(dir.path().string(), metadata->basename, false), false, spdlog::get("Stage3"), 0, "");
    // The lookup key carries only the four indices, so the set has to order records by those
    // alone.
    const auto found = records->find(std::make_shared<TelMetadatum>(c.ti, c.fi, c.tz, c.fz));
    ASSERT_NE(found, records->end());
    const std::string bytes = test::read_file_text(tms_path(dir.path().string(), metadata->basename, (*found)->file, false));
    const auto* tile = verified_spectrogram_tile(reinterpret_cast<const std::uint8_t*>(bytes.data()) + (*found)->startBytes,
                                                 (*found)->sizeBytes);
    ASSERT_NE(tile, nullptr);
    const SpectrogramTilePlanes planes = decode_spectrogram_planes(*tile, kTileSize);

    // Children and the parent's range: the union of the children's ranges.
    const bool time = c.tz == 1;
    // A time parent ti covers children 2ti and 2ti + 1 at the same fi, and a frequency parent does
    // the same along fi. The time parent (1, 2) therefore comes from (2, 2) and (3, 2).
    const test::Level0TileKey first = time ? test::Level0TileKey{2 * c.ti, c.fi} : test::Level0TileKey{c.ti, 2 * c.fi};
    const test::Level0TileKey second = time ? test::Level0TileKey{2 * c.ti + 1, c.fi} : test::Level0TileKey{c.ti, 2 * c.fi + 1};
    // Start values beyond any real range, so that the first child present replaces both. An absent
    // child is skipped and does not widen the range.
    double lo = 1e300;
    double hi = -1e300;
    for (const auto& k : {first, second}) {
        if (std::none_of(level0.begin(), level0.end(), [&](const auto& l) { return l.ti == k.ti && l.fi == k.fi; })) {
            continue;
        }
        // Pixel 0 stands for -offset / scale in decibels and pixel 255 for (255 - offset) / scale;
        // these are the ends of a child's range.
        lo = std::min(lo, -test::level0_offset(k.ti, k.fi) / static_cast<double>(test::level0_scale(k.ti, k.fi)));
        hi = std::max(hi, (255.0 - test::level0_offset(k.ti, k.fi)) / static_cast<double>(test::level0_scale(k.ti, k.fi)));
    }
    // The parent maps lo to 0 and hi to 255. Setting lo * scale + offset to 0 gives the offset
    // expected on the next line.
    EXPECT_NEAR(tile->scale(), 255.0 / (hi - lo), 1e-4);
    EXPECT_NEAR(tile->offset(), -lo * 255.0 / (hi - lo), 1e-3);

    const auto to_pixel = [&](double linear) {
        // Zero power has no finite logarithm, so it is given the lowest pixel directly.
        if (linear <= 0.0) return 0.0;
        const double db = static_cast<double>(kDecibelFactor) * std::log(linear);
        return std::clamp(std::round(db * tile->scale() + tile->offset()), 0.0, 255.0);
    };
    for (int r = 0; r < kTileSize.height; ++r) {
        for (int col = 0; col < kTileSize.width; ++col) {
            // Stacked pixels 2k and 2k + 1 along the children's axis.
            const int k = time ? r : col;
            const int span = time ? kTileSize.height : kTileSize.width;
            ExpectedPixel p[2];
            for (int j = 0; j < 2; ++j) {
                // The children are laid end to end along the axis and halved. For a time parent
                // span is 4, so row 3 takes stacked rows 6 and 7, which are rows 2 and 3 of the
                // second child. For a frequency parent span is 8, so column 3 takes columns 6 and
                // 7 of the first child. Both spans are even, so a pair never straddles two
                // children, and a pair in an absent child expects 0 in all three planes.
                const int s = 2 * k + j;
                const test::Level0TileKey child = s < span ? first : second;
                p[j] = time ? level0_linear(level0, child.ti, child.fi, s % span, col)
                            : level0_linear(level0, child.ti, child.fi, r, s % span);
            }
            // One step of tolerance absorbs the rounding of the stored pixels, as the expectation
            // is computed in double precision.
            EXPECT_NEAR(planes.mean.at<std::uint8_t>(r, col), to_pixel(0.5 * (p[0].mean + p[1].mean)), 1.0)
                << "mean at " << r << "," << col;
            EXPECT_NEAR(planes.peak.at<std::uint8_t>(r, col), to_pixel(std::max(p[0].peak, p[1].peak)), 1.0)
                << "peak at " << r << "," << col;
            // The mask is averaged in integers with halves rounded up, so 3 and 4 give 4. No
            // tolerance is needed.
            EXPECT_EQ(planes.mask.at<std::uint8_t>(r, col), (p[0].mask + p[1].mask + 1) / 2) << "mask at " << r << "," << col;
        }
    }
}

// Both cases with an absent child lead to the removed tile (5, 3): time parent (2, 3) has children
// (4, 3) and (5, 3), and frequency parent (5, 1) has (5, 2) and (5, 3).
INSTANTIATE_TEST_SUITE_P(Parents, ParentFromChildrenTest,
                         ::testing::Values(ParentCase{"TimeParentBothChildren", 1, 2, 1, 0},
                                           ParentCase{"TimeParentSecondChildAbsent", 2, 3, 1, 0},
                                           ParentCase{"FrequencyParentBothChildren", 3, 1, 0, 1},
                                           ParentCase{"FrequencyParentSecondChildAbsent", 5, 1, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// With piles that reach down to level 0, every parent is reduced from its children as they
// are in memory, never from their stored (quantised) copies, however early a pile lets go
// of a spent level.
TEST(PyramidTest, ParentsComeFromTheirChildrenInMemory) {
    test::TempDir dir;
    // The removed tile makes some parents come from a single child, so the null child path of the
    // reduction is exercised too.
    const auto level0 = without(test::level0_grid(100, 17, 0, 9), {104, 6});
    auto metadata = test::write_level0_collection(dir.path(), level0, kTileSize);
    const RunResult result = run_stage3(dir.path(), metadata, budget_for_tiles(10000));
    // Every pile reaches down to level 0, the whole tree below its top tile.
    ASSERT_EQ(metadata->maxTimeZoom, 3);
    ASSERT_EQ(metadata->maxFreqZoom, 2);

    const auto records = loadTMM(tmm_path(dir.path().string(), metadata->basename, false), false, spdlog::get("Stage3"), 0, "");
    // Returns the decoded planes together with the tile's scale and offset, which are needed to
    // turn pixels back into power. It throws instead of asserting because a lambda that returns a
    // value cannot use ASSERT.
    const auto stored_planes = [&](const TelMetadatum& record) {
        const std::string bytes = test::read_file_text(tms_path(dir.path().string(), metadata->basename, record.file, false));
        const auto* tile = verified_spectrogram_tile(reinterpret_cast<const std::uint8_t*>(bytes.data()) + record.startBytes,
                                                     record.sizeBytes);
        if (tile == nullptr) throw std::runtime_error("not a tile: " + record.key_string());
        return std::pair{decode_spectrogram_planes(*tile, kTileSize), std::pair{tile->scale(), tile->offset()}};
    };
    // Levels in order, so that children come before their parents.
    std::vector<TelMetadatumPtr> ordered(records->begin(), records->end());
    // Sorts by time zoom first and then by frequency zoom.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return std::pair{a->tz, a->fz} < std::pair{b->tz, b->fz}; });
    // Holds the unquantised planes of the tiles rebuilt so far. Later levels are reduced from
    // these and not from the stored pixels, which is what the comparison depends on.
    std::map<std::string, InflatedTMS> reference;
    int parents = 0;
    for (const auto& record : ordered) {
        const auto [planes, mapping] = stored_planes(*record);
        // References into a std::map stay valid while further entries are added, so this one can
        // be filled while its children are looked up in the same map.
        InflatedTMS& made = reference[record->key_string()];
        // Level 0 exists only in stored form, so it is the one level where the reference starts
        // from decoded pixels.
        if (record->tz == 0 && record->fz == 0) {
            made.scale = mapping.first;
            made.offset = mapping.second;
            inflate_power(planes.mean, made.scale, made.offset, made.mean);
            inflate_power(planes.peak, made.scale, made.offset, made.peak);
            made.mask = planes.mask.clone();
            continue;
        }
        const ChildKeys children = child_keys(*record);
        const auto child = [&](const TelMetadatumPtr& key) -> const InflatedTMS* {
            const auto found = reference.find(key->key_string());
            // Uses find, since operator[] would create an empty tile where an absent child has to
            // be reported as null.
            return found == reference.end() ? nullptr : &found->second;
        };
        cv::Mat mean;
        cv::Mat peak;
        // A tile with any time zoom is reduced along time, even if it has a frequency zoom as
        // well. The call fills made with the planes the next level needs, and mean and peak with
        // the quantised pixels to compare.
        ASSERT_TRUE(reduce_and_quantise(record->tz >= 1 ? ChildAxis::Time : ChildAxis::Frequency, child(children.first),
                                        child(children.second), made, mean, peak))
            << record->key_string();
        // The infinity norm is the largest difference of any pixel, so 0 means the planes are
        // identical. A parent built from quantised children could differ by a rounding step.
        EXPECT_EQ(cv::norm(planes.mean, mean, cv::NORM_INF), 0.0) << "mean of " << record->key_string();
        EXPECT_EQ(cv::norm(planes.peak, peak, cv::NORM_INF), 0.0) << "peak of " << record->key_string();
        ++parents;
    }
    // Proves that the loop compared each generated tile and did not pass by visiting level 0
    // alone.
    EXPECT_EQ(parents, static_cast<int>(records->size() - level0.size()));
}

// Stops at the given points (one run per point), then finishes: the data and metadata
// files are byte-identical to those of an uninterrupted run.
struct ResumeCase {
    const char* name;
    double budgetTiles;
    // Each entry is one interrupted run, and its count starts afresh in that run.
    std::vector<StopPoint> stops;
};

class ResumeTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeTest, StoppedAndResumedRunsWriteTheSameFiles) {
    const auto& c = GetParam();
    const auto level0 = test::level0_grid(100, 9, 0, 5);
    test::TempDir reference;
    auto referenceMetadata = test::write_level0_collection(reference.path(), level0, kTileSize);
    // The reference uses the same budget as the interrupted runs, since the comparison below
    // covers tile positions in the files as well as their content.
    run_stage3(reference.path(), referenceMetadata, budget_for_tiles(c.budgetTiles));

    test::TempDir resumed;
    auto metadata = test::write_level0_collection(resumed.path(), level0, kTileSize);
    for (const auto& stop : c.stops) {
        const RunResult stopped = run_stage3(resumed.path(), metadata, budget_for_tiles(c.budgetTiles), stop);
        EXPECT_TRUE(stopped.stopped) << stop.fragment;
        EXPECT_LT(stopped.progress, 100.0);
        // Drops the object the stopped run worked on, so the next run knows only what reached the
        // disk, as after a restart of the process.
        metadata = reread_metadata(resumed.path(), *metadata);
    }
    const RunResult last = run_stage3(resumed.path(), metadata, budget_for_tiles(c.budgetTiles));
    EXPECT_FALSE(last.stopped);
    EXPECT_LE(last.peakDecodedTiles, last.maxTilesPerChunk);

    verify_collection(resumed.path(), *metadata);
    EXPECT_EQ(metadata->tmmHash, referenceMetadata->tmmHash);
    const std::string basename = metadata->basename;
    // Compared through EXPECT_TRUE so that a failure does not print two whole binary files.
    EXPECT_TRUE(test::read_file_text(tmm_path(resumed.path().string(), basename, false)) ==
                test::read_file_text(tmm_path(reference.path().string(), basename, false)));
    // Walks the file numbers from 0 up to the first one the reference run does not have.
    for (std::uint64_t n = 0; fs::exists(tms_path(reference.path().string(), basename, n, false)); ++n) {
        EXPECT_TRUE(test::read_file_text(tms_path(resumed.path().string(), basename, n, false)) ==
                    test::read_file_text(tms_path(reference.path().string(), basename, n, false)))
            << "data file " << n;
    }
}

// Counts are matching log lines, which places the stop by progress and not by time. SeveralStops
// makes four runs in all: one stopped at its third checkpoint line, one at its fifth tile, one at
// its second checkpoint line, and a last one that finishes.
INSTANTIATE_TEST_SUITE_P(
    StopPoints, ResumeTest,
    ::testing::Values(
        ResumeCase{"AfterFirstPile", 7, {{"Saving checkpoint", 1}}},
        ResumeCase{"BetweenTilesOfAPile", 7, {{"Attempting to generate ti(", 9}}},
        ResumeCase{"BeforeAnyCheckpoint", 7, {{"Attempting to generate ti(", 2}}},
        ResumeCase{"AmpleBudgetBetweenTiles", 10000, {{"Attempting to generate ti(", 40}}},
        ResumeCase{"SeveralStops", 4, {{"Saving checkpoint", 3}, {"Attempting to generate ti(", 5}, {"Saving checkpoint", 2}}},
        ResumeCase{"BeforeFirstIteration", 7, {{"tiles remaining to generate", 1}}},
        // The previous pile's last tiles are still being encoded and written while the next
        // pile's bottom is read: a stop there leaves that pile without its checkpoint.
        ResumeCase{"WhileThePreviousPileIsWritten", 7, {{"Inflating tiles", 3}}},
        ResumeCase{"WhileThePreviousPileIsWrittenTwice", 7, {{"Inflating tiles", 2}, {"Inflating tiles", 4}}},
        // Tiles are appended on a thread of their own: a stop may come while it writes.
        ResumeCase{"WhileATileIsAppended", 7, {{"saveTileToDisk writing tile", 6}}},
        ResumeCase{"WhileATileIsAppendedAmpleBudget", 10000, {{"saveTileToDisk writing tile", 20}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResumeTest, SmallerBudgetOnResumeIsKept) {
    const auto level0 = test::level0_grid(100, 9, 0, 5);
    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), level0, kTileSize);
    // The first run works with room for 10000 tiles, so its checkpoint describes piles far larger
    // than the resumed run may hold.
    run_stage3(dir.path(), metadata, budget_for_tiles(10000), StopPoint{"Saving checkpoint", 1});
    metadata = reread_metadata(dir.path(), *metadata);

    // Created after the first run, so only lines from the resume can satisfy the check.
    test::ScopedLogCapture capture("Stage3");
    const RunResult resumed = run_stage3(dir.path(), metadata, budget_for_tiles(3));
    EXPECT_TRUE(capture.contains("choosing new piles"));
    EXPECT_EQ(resumed.maxTilesPerChunk, 3u);
    EXPECT_LE(resumed.peakDecodedTiles, 3u);
    // Only the set of keys and the integrity of the files are compared here, not the bytes of a
    // reference run, as the two budgets divide the work differently.
    EXPECT_EQ(key_texts(*verify_collection(dir.path(), *metadata)), expected_keys(level0));
}

// A run killed after a save wrote the collection details but before it replaced the
// checkpoint leaves a record one pile ahead of the checkpoint: the resume rebuilds the
// pyramid from level 0 and ends with the files of an uninterrupted run.
TEST(ResumeTest, RecordAheadOfItsCheckpointRebuildsFromLevel0) {
    const auto level0 = test::level0_grid(100, 9, 0, 5);
    test::TempDir reference;
    auto referenceMetadata = test::write_level0_collection(reference.path(), level0, kTileSize);
    run_stage3(reference.path(), referenceMetadata, budget_for_tiles(7));

    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), level0, kTileSize);
    const std::string basename = metadata->basename;
    const fs::path checkpoint = chk_path(dir.path().string(), basename);
    run_stage3(dir.path(), metadata, budget_for_tiles(7), StopPoint{"Saving checkpoint", 2});
    // Saved so that it can be put back once a further run has moved the details file on.
    const std::string earlierCheckpoint = test::read_file_text(checkpoint);
    metadata = reread_metadata(dir.path(), *metadata);
    run_stage3(dir.path(), metadata, budget_for_tiles(7), StopPoint{"Saving checkpoint", 2});
    // The temporary stream is closed at the end of this statement, so the old checkpoint is
    // complete on disk before the resume opens it.
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << earlierCheckpoint;
    // Read after the second stop, so the record is the newer one while the checkpoint is the older
    // one. This mismatch is what the test is about.
    metadata = reread_metadata(dir.path(), *metadata);

    test::ScopedLogCapture capture("Stage3Writer");
    const RunResult resumed = run_stage3(dir.path(), metadata, budget_for_tiles(7));
    EXPECT_FALSE(resumed.stopped);
    // Shows that the mismatch was noticed. Equal files alone would not tell this path from an
    // ordinary resume.
    EXPECT_TRUE(capture.contains("does not match expected"));
    verify_collection(dir.path(), *metadata);
    EXPECT_EQ(metadata->tmmHash, referenceMetadata->tmmHash);
    EXPECT_TRUE(test::read_file_text(tmm_path(dir.path().string(), basename, false)) ==
                test::read_file_text(tmm_path(reference.path().string(), basename, false)));
}

TEST(TilerNFailureTest, MissingPreparationFolderFailsToProcess) {
    // run_stage3 normally registers the loggers, but this test builds the tiler itself.
    test::register_test_loggers();
    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), {{0, 0}}, kTileSize);
    // Built outside EXPECT_THROW, so the test also requires that the constructor accepts the
    // absent folder and that the error comes from process.
    TilerN tiler(metadata, (dir.path() / "absent").string(), 1.0f);
    StageProgress progress;
    EXPECT_THROW(tiler.process(progress), std::runtime_error);
}

TEST(TilerNFailureTest, CorruptedLevel0TileFailsTheStage) {
    test::TempDir dir;
    auto metadata = test::write_level0_collection(dir.path(), test::level0_grid(0, 8, 0, 1), kTileSize);
    {
        // Opening for both input and output keeps the existing content, whereas output alone would
        // truncate the file. The enclosing block closes the stream, so the changed byte is on disk
        // before the stage reads it.
        std::fstream data(tms_path(dir.path().string(), metadata->basename, 0, false),
                          std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(20);
        data.put('\x5a');
    }
    try {
        run_stage3(dir.path(), metadata, budget_for_tiles(1000));
        // Without this line a stage that accepted the damaged tile would let the test pass.
        FAIL() << "a corrupted tile must stop the stage";
    } catch (const std::runtime_error& e) {
        // The message is checked because other failures of the stage may also be runtime errors.
        EXPECT_NE(std::string(e.what()).find("failed to verify chunk"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace telmora

namespace telmora {
namespace {

// Without a limit of its own the stage takes its budget from the configuration.
class ConfiguredBudgetTest : public ::testing::Test {
protected:
    // The variable is set before the configuration is created and removed only after it is
    // released, so the instance lives entirely within the temporary share. The folders are
    // members, so they outlast TearDown.
    void SetUp() override {
        ::setenv("TELMORA_SHARE", share.path().c_str(), 1);
        Config::create_instance();
    }
    void TearDown() override {
        Config::release_instance();
        ::unsetenv("TELMORA_SHARE");
    }
    // Has to be called before the tiler is built, because the tests read the budget, or expect its
    // refusal, directly after construction.
    void configure(int method, float limit) {
        Config::update([&](ConfigStruct& config) {
            config.server.engine.memory_limit_method = method;
            config.server.engine.memory_limit = limit;
        });
    }
    test::TempDir share;
    test::TempDir dir;
};

TEST_F(ConfiguredBudgetTest, ConfiguredGigabytesAreUsed) {
    auto metadata = test::write_level0_collection(dir.path(), test::level0_grid(0, 5, 0, 1), kTileSize);
    // With method 2 the limit is an amount in GB, the same unit budget_for_tiles returns, so 40
    // tiles go in and 40 come out.
    configure(2, budget_for_tiles(40));
    TilerN tiler(metadata, dir.path().string(), -1.0f);
    EXPECT_EQ(tiler.maxTilesPerChunk(), 40u);
}

TEST_F(ConfiguredBudgetTest, UnknownMethodIsRefused) {
    auto metadata = test::write_level0_collection(dir.path(), test::level0_grid(0, 5, 0, 1), kTileSize);
    configure(7, 50.0f);
    try {
        // Zero selects the configured budget just as the negative limit in the test above does.
        // The refusal comes from the constructor, before process is called.
        TilerN tiler(metadata, dir.path().string(), 0.0f);
        FAIL() << "expected the budget to be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid memory limit method");
    }
}

}  // namespace
}  // namespace telmora
