/*
 * Checks how a tile pyramid is planned: how far the tiles zoom out, which coarser tiles a level-0
 * set calls for, and how the remaining ones are cut into piles within a budget. Level-0 keys pass
 * through find_level0_ranges and max_zoom to give the limits for plan_tiles, while the pile tests
 * start from remaining sets written by hand. Each zoom step on an axis halves that axis's index.
 */
#include "server/pipeline/pyramid/pyramid_plan.h"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

spdlog::logger& stage3_logger() {
    test::register_test_loggers();
    // The loggers must be registered first, as spdlog::get gives a null pointer for an unknown
    // name. The registry keeps its own shared_ptr, so the reference outlives the temporary one.
    return *spdlog::get("Stage3");
}

// Each call makes a new object, so the count() lookups below rely on TelMetadatumSet comparing the
// keys behind the pointers, not the addresses.
TelMetadatumPtr key(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
    return std::make_shared<TelMetadatum>(ti, fi, tz, fz);
}

TelMetadatumSet level0_grid(std::int64_t ti0, std::int64_t nt, std::int64_t fi0, std::int64_t nf) {
    TelMetadatumSet set;
    for (std::int64_t ti = ti0; ti < ti0 + nt; ++ti) {
        for (std::int64_t fi = fi0; fi < fi0 + nf; ++fi) set.insert(key(ti, fi, 0, 0));
    }
    return set;
}

struct ZoomCase {
    const char* name;
    std::int64_t lo;
    std::int64_t hi;
    std::int64_t zoom;
};

class MaxZoomTest : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(MaxZoomTest, LargestZoomSpanningThreeTiles) {
    EXPECT_EQ(max_zoom(GetParam().lo, GetParam().hi), GetParam().zoom);
}

// At the expected zoom the halved ends still span three tiles: 0..8 becomes 0..2 at zoom 2, but
// 0..7 becomes 0..1 there and stops at zoom 1. Alignment counts too: 0..3 and 101..104 both hold
// four indices, yet only the second spans three tiles at zoom 1, 50..52. Narrower ranges give 0.
INSTANTIATE_TEST_SUITE_P(Ranges, MaxZoomTest,
                         ::testing::Values(ZoomCase{"Single", 0, 0, 0}, ZoomCase{"ZeroToThree", 0, 3, 0},
                                           ZoomCase{"ZeroToFour", 0, 4, 1}, ZoomCase{"ZeroToSeven", 0, 7, 1},
                                           ZoomCase{"ZeroToEight", 0, 8, 2}, ZoomCase{"ThreeToTen", 3, 10, 2},
                                           ZoomCase{"UnalignedNarrow", 101, 103, 0},
                                           ZoomCase{"UnalignedWide", 101, 104, 1},
                                           ZoomCase{"UnixTimeIndices", 1700000000, 1700001023, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dense and sparse level-0 sets: the plan holds exactly the tiles with a planned child at
// every level from (0, 0) to the zoom limits, and nothing else.
struct PlanCase {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> level0;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, EveryLevelUpToTheLimitsHoldsTheParentsOfItsChildLevel) {
    TelMetadatumSet existing;
    for (auto [ti, fi] : GetParam().level0) existing.insert(key(ti, fi, 0, 0));
    const Level0Ranges ranges = find_level0_ranges(existing);
    const std::int64_t maxT = max_zoom(ranges.minTi, ranges.maxTi);
    const std::int64_t maxF = max_zoom(ranges.minFi, ranges.maxFi);
    const auto plan = plan_tiles(existing, maxT, maxF, stage3_logger());

    // Expected plan built level by level from the ancestors of every level-0 tile.
    TelMetadatumSet expected;
    for (const auto& tile : existing) {
        for (std::int64_t tz = 0; tz <= maxT; ++tz) {
            for (std::int64_t fz = 0; fz <= maxF; ++fz) {
                if (tz == 0 && fz == 0) continue;
                // Neighbouring level-0 tiles share ancestors; the set drops the repeats.
                expected.insert(key(coarser_index(tile->ti, tz), coarser_index(tile->fi, fz), tz, fz));
            }
        }
    }
    // Equal sizes, with every planned tile among the expected ones, make the sets equal, so a
    // missing tile fails as surely as an extra one.
    ASSERT_EQ(plan->size(), expected.size());
    for (const auto& tile : *plan) EXPECT_TRUE(expected.count(tile)) << tile->key_string();

    // Every planned tile has a child among the planned or existing tiles.
    for (const auto& tile : *plan) {
        const ChildKeys children = child_keys(*tile);
        // One child is enough in a sparse set: in GapInTime, ti 4 at time zoom 1 covers ti 8 and
        // 9, and only 9 exists.
        const bool found = plan->count(children.first) || plan->count(children.second) ||
                           existing.count(children.first) || existing.count(children.second);
        EXPECT_TRUE(found) << tile->key_string();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, PlanTest,
    ::testing::Values(
        PlanCase{"SingleTile", {{0, 0}}},
        PlanCase{"FourByFourHasNoZoom", {{0, 0}, {3, 3}, {1, 2}}},
        PlanCase{"FiveTimeTiles", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
        PlanCase{"TimeAndFrequency", {{0, 0}, {7, 0}, {0, 8}, {7, 8}, {3, 4}}},
        PlanCase{"GapInTime", {{0, 0}, {9, 0}}},
        PlanCase{"OffsetIndices", {{1000003, 17}, {1000012, 17}, {1000012, 30}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanTest, DenseGridCountsPerLevel) {
    const TelMetadatumSet existing = level0_grid(0, 8, 0, 5);
    // The limits are the caller's: max_zoom(0, 7) is 1, yet time zoom 2 is planned because 2 is
    // passed. From index 0 the counts halve rounding up, so 8 time tiles become 4, then 2, and 5
    // frequency tiles become 3.
    const auto plan = plan_tiles(existing, 2, 1, stage3_logger());
    std::map<std::pair<std::int64_t, std::int64_t>, int> counts;
    for (const auto& tile : *plan) ++counts[{tile->tz, tile->fz}];
    const std::map<std::pair<std::int64_t, std::int64_t>, int> expected{
        {{0, 1}, 8 * 3}, {{1, 0}, 4 * 5}, {{1, 1}, 4 * 3}, {{2, 0}, 2 * 5}, {{2, 1}, 2 * 3}};
    EXPECT_EQ(counts, expected);
}

// Bounds include both ends, and each further level doubles the tiles on its axis: {0, 2, 0, 2} has
// 1 + 2 + 4 = 7 each way, so 49.
TEST(PileSizeTest, CountsTheTilesBelowOneTopTile) {
    EXPECT_EQ(pile_size({0, 0, 0, 0}), 1u);
    EXPECT_EQ(pile_size({0, 1, 0, 0}), 3u);
    EXPECT_EQ(pile_size({3, 3, 0, 1}), 3u);
    EXPECT_EQ(pile_size({0, 2, 0, 2}), 49u);
    EXPECT_THROW(pile_size({2, 1, 0, 0}), std::runtime_error);
}

struct PileCase {
    const char* name;
    std::vector<std::array<std::int64_t, 4>> remaining;  // ti, fi, tz, fz
    std::uint64_t budget;
    PileBounds bounds;
    std::uint64_t size;
};

class ChoosePileTest : public ::testing::TestWithParam<PileCase> {};

TEST_P(ChoosePileTest, BottomIsTheFirstRemainingTilesChildLevel) {
    TelMetadatumSet remaining;
    for (auto [ti, fi, tz, fz] : GetParam().remaining) remaining.insert(key(ti, fi, tz, fz));
    PileBounds bounds;
    EXPECT_EQ(choose_pile_zooms(bounds, remaining, GetParam().budget, stage3_logger()), GetParam().size);
    EXPECT_EQ(bounds, GetParam().bounds) << bounds.to_string();
}

// Remaining tiles of a full 8 x 8 pyramid (zoom limits 2, 2) are represented by one tile per level.
const std::vector<std::array<std::int64_t, 4>> kFullPyramid{{0, 0, 0, 1}, {0, 0, 0, 2}, {0, 0, 1, 0},
                                                            {0, 0, 1, 1}, {0, 0, 1, 2}, {0, 0, 2, 0},
                                                            {0, 0, 2, 1}, {0, 0, 2, 2}};

// Lowering the top from the highest remaining zooms explains the sizes: 49 exceeds a budget of 48,
// one frequency level less gives 21, and one time level less then gives 9. The top stays at or
// above the first remaining tile's level, so budget 3 ends at {0, 0, 0, 1} and not at {0, 1, 0,
// 0}, though both hold 3 tiles.
INSTANTIATE_TEST_SUITE_P(
    Budgets, ChoosePileTest,
    ::testing::Values(
        PileCase{"WholePyramidFits", kFullPyramid, 1000, {0, 2, 0, 2}, 49},
        PileCase{"EqualSpansLowerFrequencyFirst", kFullPyramid, 48, {0, 2, 0, 1}, 21},
        PileCase{"LargerTimeSpanLowersTime", kFullPyramid, 20, {0, 1, 0, 1}, 9},
        PileCase{"SmallestBudgetKeepsFirstTilesLevel", kFullPyramid, 3, {0, 0, 0, 1}, 3},
        PileCase{"FrequencyDoneStartsAtTimeZoomOne", {{0, 0, 1, 0}, {0, 0, 1, 1}, {0, 0, 2, 1}}, 1000, {0, 2, 0, 1}, 21},
        PileCase{"TimeLevelDoneBottomKeepsFrequency", {{0, 0, 1, 1}, {0, 0, 2, 2}}, 3, {0, 1, 1, 1}, 3},
        PileCase{"HigherTimeLevels", {{0, 0, 2, 0}, {0, 0, 3, 2}}, 8, {1, 2, 0, 0}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChoosePileTest, RefusesBudgetBelowOneParentAndTwoChildren) {
    TelMetadatumSet remaining{key(0, 0, 0, 1)};
    PileBounds bounds;
    EXPECT_THROW(choose_pile_zooms(bounds, remaining, 2, stage3_logger()), std::runtime_error);
}

TEST(FindTopTilesTest, TopLevelTilesAndAncestorsOfLowerRemainingTiles) {
    // Top level (1, 1) holds remaining tile (0, 0); tile (5, 1) at (1, 1) exists already but
    // (10, 2) at (0, 1) below it remains; (7, 0) at (1, 0) lies outside the frequency range.
    TelMetadatumSet remaining{key(0, 0, 1, 1), key(10, 2, 0, 1), key(7, 0, 1, 0), key(0, 0, 2, 1)};
    // The top level is (1, 1). Tile (10, 2) at (0, 1) is one time step below it, so ti halves to 5
    // and fi stays 2; the tile at (2, 1) lies above the top and is left out.
    const auto tops = find_top_tiles({0, 1, 1, 1}, remaining, stage3_logger());
    std::vector<std::string> keys;
    for (const auto& top : *tops) keys.push_back(top->key_string());
    EXPECT_EQ(keys, (std::vector<std::string>{"ti(0) fi(0) tz(1) fz(1)", "ti(5) fi(2) tz(1) fz(1)"}));
}

}  // namespace
}  // namespace telmora
