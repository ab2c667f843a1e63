// Level-0 spectrogram tiles and the plane that fills one time row of them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "server/pipeline/level0/plane.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"
#include "server/pipeline/level0/tile0.h"
#include "server/pipeline/level0/tile_placement.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

// Grid of the tests: 1 s x 1000 Hz tiles of 10 x 10 pixels, so a pixel is 0.1 s x 100 Hz.
const PrecTime kGridT(1.0);
constexpr double kGridF = 1000.0;
constexpr std::uint64_t kRows = 10;
constexpr std::uint64_t kCols = 10;
constexpr double kBinHz = 100.0;
constexpr double kRowPeriod = 0.1;
// A recording time well away from 0, as real block times are.
constexpr std::int64_t kTimeIndex = 1700000000;

// Power 1 + row * 100 + column: every spectrum element distinguishable.
SpectrumBatchView make_batch(PrecTime start, double lowestHz, int rows, int cols) {
    SpectrumBatchView batch;
    batch.power.create(rows, cols, CV_32FC1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) batch.power.at<float>(r, c) = static_cast<float>(1 + r * 100 + c);
    }
    batch.mask = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
    batch.startTime = start;
    batch.rowPeriod = kRowPeriod;
    batch.lowestFreqHz = lowestHz;
    batch.bandwidthHz = cols * kBinHz;
    return batch;
}

PrecTime row_start(std::int64_t ti) { return kGridT * ti; }

class Level0PlaneTest : public ::testing::Test {
protected:
    void SetUp() override { test::register_test_loggers(); }

    std::shared_ptr<Tile0> make_tile(std::int64_t ti, std::int64_t fi) {
        auto tile = std::make_shared<Tile0>(spdlog::get("Stage1Plane"), 0, 0, kGridT, kGridF, kRows, kCols);
        tile->reset(ti, fi);
        return tile;
    }

    int add(Tile0& tile, const SpectrumBatchView& batch) {
        return tile.addSpectrum(batch.power, batch.mask, scratchPower_, scratchMask_, batch.startTime,
                                batch.lowestFreqHz, batch.power.rows * batch.rowPeriod, batch.bandwidthHz);
    }

    cv::Mat scratchPower_;
    cv::Mat scratchMask_;
};

// Whole-pixel placements copy the batch exactly: pixel (y, x) holds spectrum (y - y0, x - x0).
struct PlacementCase {
    const char* name;
    double rowOffset;   // batch start after the tile start, in rows
    double lowestHz;    // batch lowest frequency, tile 0 starts at 0 Hz
    int rows;
    int cols;
    int expectRow0;     // tile pixel of spectrum row 0 (may lie outside the tile)
    int expectCol0;     // tile pixel of spectrum column 0
    int expectResult;
};

class Tile0PlacementTest : public Level0PlaneTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Tile0PlacementTest, CopiesWholePixelBatchesToTheirPixels) {
    const PlacementCase& c = GetParam();
    auto tile = make_tile(kTimeIndex, 0);
    const auto batch = make_batch(row_start(kTimeIndex) + c.rowOffset * kRowPeriod, c.lowestHz, c.rows, c.cols);
    EXPECT_EQ(add(*tile, batch), c.expectResult);

    for (int y = 0; y < static_cast<int>(kRows); ++y) {
        for (int x = 0; x < static_cast<int>(kCols); ++x) {
            const int sr = y - c.expectRow0;
            const int sc = x - c.expectCol0;
            const bool covered = sr >= 0 && sr < c.rows && sc >= 0 && sc < c.cols;
            SCOPED_TRACE(testing::Message() << "pixel " << y << "," << x);
            EXPECT_EQ(tile->mask().at<std::uint8_t>(y, x), covered ? 255 : 0);
            const float expected = covered ? batch.power.at<float>(sr, sc) : 0.0f;
            EXPECT_NEAR(tile->power().at<float>(y, x), expected, 1e-3);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tile0PlacementTest,
    ::testing::Values(PlacementCase{"InsideTile", 3, 200, 3, 4, 3, 2, 0},
                      PlacementCase{"AtTileOrigin", 0, 0, 10, 10, 0, 0, 0},
                      PlacementCase{"PastRightEdge", 2, 800, 2, 4, 2, 8, 0},
                      PlacementCase{"BelowLeftEdge", 2, -200, 2, 4, 2, -2, 0},
                      PlacementCase{"PastTileEnd", 8, 0, 4, 3, 8, 0, 1},
                      PlacementCase{"BeforeTileStart", -2, 0, 4, 3, -2, 0, 0},
                      PlacementCase{"EndsExactlyAtTileEnd", 7, 0, 3, 2, 7, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    double startOffsetSeconds;  // batch start relative to the tile start
    double lowestHz;
    int expectResult;
};

class Tile0RefusalTest : public Level0PlaneTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Tile0RefusalTest, RefusesBatchesOutsideTheTileAndLeavesItUntouched) {
    const RefusalCase& c = GetParam();
    auto tile = make_tile(kTimeIndex, 1);  // 1000 .. 2000 Hz
    const auto batch = make_batch(row_start(kTimeIndex) + c.startOffsetSeconds, c.lowestHz, 3, 4);
    EXPECT_EQ(add(*tile, batch), c.expectResult);
    EXPECT_EQ(cv::countNonZero(tile->mask()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tile0RefusalTest,
                         ::testing::Values(RefusalCase{"TooLate", 1.05, 1200, add_result::kTooLate},
                                           RefusalCase{"TooFarLeft", 0.0, 500, add_result::kTooFarLeft},
                                           RefusalCase{"TooFarRight", 0.0, 2100, add_result::kTooFarRight},
                                           RefusalCase{"TooEarly", -0.5, 1200, add_result::kTooEarly}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Level0PlaneTest, TwoBatchesMeetingInsideAPixelAddUpToFullCoverage) {
    auto tile = make_tile(kTimeIndex, 0);
    // Rows offset by half a pixel: the shared pixel row 3 gets half from each batch.
    auto first = make_batch(row_start(kTimeIndex) + 0.5 * kRowPeriod, 0, 3, 10);
    auto second = make_batch(row_start(kTimeIndex) + 3.5 * kRowPeriod, 0, 3, 10);
    first.power.setTo(40.0f);
    second.power.setTo(60.0f);
    add(*tile, first);
    add(*tile, second);
    for (int x = 0; x < 10; ++x) {
        EXPECT_NEAR(tile->mask().at<std::uint8_t>(3, x), 255, 2);
        EXPECT_NEAR(tile->power().at<float>(3, x), 50.0f, 0.5f);
        // Pixel rows at the outer edges are only half covered.
        EXPECT_NEAR(tile->mask().at<std::uint8_t>(0, x), 128, 2);
        EXPECT_NEAR(tile->mask().at<std::uint8_t>(6, x), 128, 2);
        EXPECT_EQ(tile->mask().at<std::uint8_t>(1, x), 255);
        EXPECT_EQ(tile->mask().at<std::uint8_t>(7, x), 0);
    }
}

TEST_F(Level0PlaneTest, MaskAccumulationSaturatesAt255) {
    auto tile = make_tile(kTimeIndex, 0);
    const auto batch = make_batch(row_start(kTimeIndex), 0, 10, 10);
    add(*tile, batch);
    add(*tile, batch);
    double lowest = 0;
    cv::minMaxLoc(tile->mask(), &lowest);
    EXPECT_EQ(lowest, 255);
}

// The last bin of a batch belongs to every tile it overlaps, including when a tile
// starts inside it.
TEST_F(Level0PlaneTest, LastBinReachesBothTilesItStraddles) {
    Plane plane(nullptr, kGridT, kGridF, kRows, kCols);
    plane.setTimeIndex(kTimeIndex);
    // 50 .. 1050 Hz: the last bin (950 .. 1050) straddles the edge between tiles 0 and 1.
    const auto batch = make_batch(row_start(kTimeIndex), 50, 10, 10);
    EXPECT_EQ(plane.addSpectrum(batch, 10, 0), add_result::kAdded);
    ASSERT_EQ(plane.tiles().size(), 2u);
    const Tile0& low = *plane.tiles().at(0);
    const Tile0& high = *plane.tiles().at(1);
    for (int y = 0; y < static_cast<int>(kRows); ++y) {
        EXPECT_EQ(low.mask().at<std::uint8_t>(y, 9), 255) << "row " << y;
        EXPECT_NEAR(low.power().at<float>(y, 9), (batch.power.at<float>(y, 8) + batch.power.at<float>(y, 9)) / 2, 0.1);
        EXPECT_NEAR(high.mask().at<std::uint8_t>(y, 0), 128, 2) << "row " << y;
        EXPECT_EQ(high.mask().at<std::uint8_t>(y, 1), 0);
    }
}

TEST_F(Level0PlaneTest, VisitsEveryOverlappedFrequencyIndexWithinTheRestriction) {
    struct Case {
        const char* name;
        std::int64_t first;
        std::uint64_t count;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"Unrestricted", 0, 0, {12, 13, 14, 15, 16}},
        {"Restricted", 13, 2, {13, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane(nullptr, kGridT, kGridF, 4, 4);
        plane.setTimeIndex(kTimeIndex);
        plane.setFrequencyRange(c.first, c.count);
        SpectrumBatchView batch = make_batch(row_start(kTimeIndex), 12345, 2, 40);
        batch.bandwidthHz = 4000;
        EXPECT_EQ(plane.addSpectrum(batch, 2, 0), add_result::kAdded);
        std::vector<std::int64_t> visited;
        for (const auto& [index, tile] : plane.tiles()) {
            visited.push_back(index);
            EXPECT_EQ(tile->ti(), kTimeIndex);
            EXPECT_GT(cv::countNonZero(tile->mask()), 0) << "tile " << index;
        }
        EXPECT_EQ(visited, c.expected);
        EXPECT_TRUE(plane.hasUnsavedTiles());
    }
}

TEST_F(Level0PlaneTest, RowCrossingBatchContinuesInTheNextRowWithoutOldData) {
    Plane plane(nullptr, kGridT, kGridF, kRows, kCols);
    plane.setTimeIndex(kTimeIndex);
    const auto batch = make_batch(row_start(kTimeIndex) + 8 * kRowPeriod, 0, 4, 10);
    ASSERT_EQ(plane.addSpectrum(batch, 4, 0), add_result::kRowComplete);
    const Tile0* firstRowTile = plane.tiles().at(0).get();
    EXPECT_EQ(cv::countNonZero(firstRowTile->mask()), 20);

    plane.recycleTiles();
    EXPECT_FALSE(plane.hasUnsavedTiles());
    EXPECT_TRUE(plane.tiles().empty());
    plane.setTimeIndex(kTimeIndex + 1);
    ASSERT_EQ(plane.addSpectrum(batch, 4, 0), add_result::kAdded);

    // The pooled tile is reused, reset to the new row, and holds only the batch's last two rows.
    const Tile0& tile = *plane.tiles().at(0);
    EXPECT_EQ(&tile, firstRowTile);
    EXPECT_EQ(tile.ti(), kTimeIndex + 1);
    EXPECT_EQ(cv::countNonZero(tile.mask()), 20);
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(tile.mask().at<std::uint8_t>(0, x), 255);
        EXPECT_EQ(tile.mask().at<std::uint8_t>(1, x), 255);
        EXPECT_FLOAT_EQ(tile.power().at<float>(0, x), batch.power.at<float>(2, x));
        EXPECT_EQ(tile.mask().at<std::uint8_t>(8, x), 0);
    }
}

TEST_F(Level0PlaneTest, UsesOnlyTheFirstNRowsOfTheBatch) {
    Plane plane(nullptr, kGridT, kGridF, kRows, kCols);
    plane.setTimeIndex(kTimeIndex);
    const auto batch = make_batch(row_start(kTimeIndex), 0, 10, 10);
    EXPECT_EQ(plane.addSpectrum(batch, 4, 0), add_result::kAdded);
    EXPECT_EQ(cv::countNonZero(plane.tiles().at(0)->mask()), 40);
    EXPECT_THROW(plane.addSpectrum(batch, 11, 0), std::runtime_error);

    Plane empty(nullptr, kGridT, kGridF, kRows, kCols);
    empty.setTimeIndex(kTimeIndex);
    EXPECT_EQ(empty.addSpectrum(batch, 0, 0), add_result::kAdded);
    EXPECT_TRUE(empty.tiles().empty());
    EXPECT_FALSE(empty.hasUnsavedTiles());
}

TEST_F(Level0PlaneTest, RefusesBatchesOutsideTheRowBeforeTouchingTiles) {
    Plane plane(nullptr, kGridT, kGridF, kRows, kCols);
    plane.setTimeIndex(kTimeIndex);
    EXPECT_EQ(plane.addSpectrum(make_batch(row_start(kTimeIndex + 1) + 0.01, 0, 2, 4), 2, 0), add_result::kTooLate);
    EXPECT_EQ(plane.addSpectrum(make_batch(row_start(kTimeIndex) - 1.0, 0, 2, 4), 2, 0), add_result::kTooEarly);
    EXPECT_TRUE(plane.tiles().empty());
    EXPECT_FALSE(plane.hasUnsavedTiles());
    // A batch starting exactly at the row's end is still taken: its rows fall past the tile.
    EXPECT_EQ(plane.addSpectrum(make_batch(row_start(kTimeIndex + 1), 0, 2, 4), 2, 0), add_result::kRowComplete);
    EXPECT_EQ(cv::countNonZero(plane.tiles().at(0)->mask()), 0);
}

// A batch whose edge falls a rounding off its row's edge (the edge is the grid times a large
// index, the batch's times sums of block times and samples) is judged by the side it really
// lies on: one starting just past the row's end begins the next row (the plane asks for the
// row to be saved, touching none of its tiles), one ending just before the row's start was
// the row before's and adds nothing. Farther off, both are refused as before.
TEST_F(Level0PlaneTest, BatchARoundingOffTheRowEdgeFallsOnItsSide) {
    struct Case {
        const char* name;
        PrecTime start;
        int expected;
    };
    const PrecTime end = row_start(kTimeIndex + 1);
    const PrecTime beforeStart = row_start(kTimeIndex) - 2 * kRowPeriod;
    const Case cases[] = {
        {"starts_on_the_end", end, add_result::kRowComplete},
        {"starts_3ns_past_the_end", end + 3.2e-9, add_result::kRowComplete},
        {"starts_100ns_past_the_end", end + 1e-7, add_result::kRowComplete},
        {"starts_10ms_past_the_end", end + 0.01, add_result::kTooLate},
        {"ends_50ns_before_the_start", beforeStart - 5.4e-8, add_result::kAdded},
        {"ends_10ms_before_the_start", beforeStart - 0.01, add_result::kTooEarly},
    };
    for (const Case& c : cases) {
        Plane plane(nullptr, kGridT, kGridF, kRows, kCols);
        plane.setTimeIndex(kTimeIndex);
        const auto batch = make_batch(c.start, 0, 2, 4);
        EXPECT_EQ(plane.addSpectrum(batch, 2, 0), c.expected) << c.name;
        for (const auto& [index, tile] : plane.tiles()) {
            EXPECT_EQ(cv::countNonZero(tile->mask()), 0) << c.name << ": tile " << index;
        }
        if (c.expected != add_result::kRowComplete) continue;
        plane.recycleTiles();
        plane.setTimeIndex(kTimeIndex + 1);
        EXPECT_EQ(plane.addSpectrum(batch, 2, 0), add_result::kAdded) << c.name;
        EXPECT_EQ(cv::countNonZero(plane.tiles().at(0)->mask()), 8) << c.name;
    }
}

// The row a batch starting at a time belongs to, as the planes judge the row edges: a
// time on an edge starts the later row. The plain quotient lands a hair low for a few
// per cent of edges with these grids, which would leave the batch "too late" for its
// row or start an empty row of tiles.
TEST(GridIndexTest, TimeOnARowEdgeStartsTheLaterRow) {
    struct Case {
        const char* name;
        double gridSeconds;
    };
    const Case cases[] = {
        {"16_rows_of_8_samples_at_2.9296875_MHz", 8.0 / 2.9296875e6 * 16},
        {"1024_rows_of_512_samples_at_2.9296875_MHz", 512.0 / 2.9296875e6 * 1024},
        {"16_rows_of_8_samples_at_3_MHz", 8.0 / 3e6 * 16},
        {"tenth_of_a_second", 0.1},
    };
    for (const Case& c : cases) {
        const PrecTime grid(c.gridSeconds);
        const auto first = static_cast<std::int64_t>(1677369600.0 / c.gridSeconds);
        int wrong = 0;
        for (std::int64_t k = first; k < first + 3000; ++k) {
            const PrecTime edge = grid_time(grid, k);
            const std::int64_t onEdge = grid_index(grid, edge);
            const std::int64_t inside = grid_index(grid, edge + c.gridSeconds * 0.5);
            const std::int64_t before = grid_index(grid, edge - c.gridSeconds * 0.5);
            if (onEdge != k || inside != k || before != k - 1) {
                if (++wrong <= 3) {
                    ADD_FAILURE() << c.name << ": row " << k << " edge " << edge << " gives " << onEdge << ", "
                                  << inside << " inside and " << before << " before it";
                }
            }
        }
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

TEST_F(Level0PlaneTest, RejectsGridsThatAreNotPositive) {
    EXPECT_THAT([] { Plane(nullptr, PrecTime(0.0), kGridF, kRows, kCols); },
                testing::ThrowsMessage<std::runtime_error>(testing::StartsWith("gridT <= 0!")));
    EXPECT_THAT([] { Plane(nullptr, kGridT, 0.0, kRows, kCols); },
                testing::ThrowsMessage<std::runtime_error>(testing::StartsWith("gridF <= 0!")));
    EXPECT_THAT([] { Tile0(spdlog::get("Stage1Plane"), 0, 0, PrecTime(2, -3.0), kGridF, kRows, kCols); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("gridT <= 0! (2, -3)")));
}

TEST_F(Level0PlaneTest, ZoomedTileCoversItsShareOfTheGrid) {
    // Tile (ti 7, fi 3) at zoom (1, 2) with a 10 s x 1000 Hz grid: 140 .. 160 s, 12000 .. 16000 Hz.
    Tile0 tile(spdlog::get("Stage1Plane"), 1, 2, PrecTime(10.0), 1000.0, kRows, kCols);
    tile.reset(7, 3);
    EXPECT_DOUBLE_EQ(tile.startTime().to_double(), 140.0);
    EXPECT_DOUBLE_EQ(tile.endTime().to_double(), 160.0);
    EXPECT_DOUBLE_EQ(tile.startFrequency(), 12000.0);
    EXPECT_DOUBLE_EQ(tile.endFrequency(), 16000.0);
}

}  // namespace
}  // namespace telmora
