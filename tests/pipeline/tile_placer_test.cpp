// Batches placed on helper threads land as they would on the caller's thread, in order.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "server/pipeline/level0/tile0.h"
#include "server/pipeline/level0/tile_placer.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

// 1 s x 1000 Hz tiles of 16 x 16 pixels; batches of 3 rows of 0.1 s, 20 bins of 75 Hz:
// placements that interpolate between rows and columns, so their order shows in the sums.
const PrecTime kGridT(1.0);
// With 16 pixels a side, a pixel is 62.5 Hz by 0.0625 s, while bins are 75 Hz and rows 0.1 s.
// Neither divides evenly, so source cells straddle pixel edges.
constexpr double kGridF = 1000.0;
constexpr int kSize = 16;
constexpr double kRowPeriod = 0.1;
constexpr double kBinHz = 75.0;
constexpr int kBatchRows = 3;
constexpr int kBins = 20;
constexpr std::int64_t kTimeIndex = 1700000000;

struct Batch {
    cv::Mat power;
    cv::Mat mask;
    PrecTime start;
};

// The fixed seed gives the same power values on each run. Starts follow on from each other: batch
// 2 begins 0.013 + 2 * 3 * 0.1 = 0.613 s into the tile, and batch 3 runs from 0.913 to 1.213 s,
// past the tile's end at 1 s.
std::vector<Batch> make_batches(int count) {
    cv::RNG rng(7);
    std::vector<Batch> batches;
    for (int i = 0; i < count; ++i) {
        Batch b{cv::Mat(kBatchRows, kBins, CV_32FC1), cv::Mat(kBatchRows, kBins, CV_8UC1, cv::Scalar(255)),
                kGridT * kTimeIndex + (0.013 + i * kBatchRows * kRowPeriod)};
        rng.fill(b.power, cv::RNG::UNIFORM, -90.0, 30.0);
        batches.push_back(b);
    }
    return batches;
}

std::shared_ptr<Tile0> make_tile(std::int64_t fi) {
    return std::make_shared<Tile0>(spdlog::get("Stage1Plane"), 0, 0, kGridT, kGridF, kSize, kSize);
}

// Bitwise, so even a rounding difference in a float sum counts. Size and type are compared first
// to keep memcmp within both buffers; it also needs matrices without gaps between rows.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

class TilePlacerTest : public ::testing::Test {
protected:
    void SetUp() override { test::register_test_loggers(); }
};

TEST_F(TilePlacerTest, PlacesBatchesInOrderAsTheCallersThreadWould) {
    const auto batches = make_batches(4);
    const double f0 = 12.5;
    const double duration = kBatchRows * kRowPeriod;
    const double bandwidth = kBins * kBinHz;
    // Four batches exceed both limits, so submit is also called when more work has been handed
    // over than the limit allows at once.
    for (const std::size_t maxBatches : {std::size_t{1}, std::size_t{3}}) {
        // Two tiles share every batch; the serial ones take the batches directly.
        std::vector<std::shared_ptr<Tile0>> serial{make_tile(0), make_tile(1)};
        std::vector<std::shared_ptr<Tile0>> placed{make_tile(0), make_tile(1)};
        cv::Mat scratchPower;
        cv::Mat scratchMask;
        {
            TilePlacer placer(3, maxBatches);
            for (std::size_t i = 0; i < batches.size(); ++i) {
                const Batch& b = batches[i];
                std::vector<TilePlacer::Task> tasks;
                for (std::int64_t fi = 0; fi < 2; ++fi) {
                    if (i == 0) {
                        // The serial tile is reset on the spot. The placed one is just assigned
                        // its position, which plan needs, and its first task carries the clear
                        // flag, so clearing keeps its turn before the first placement.
                        serial[fi]->reset(kTimeIndex, fi);
                        placed[fi]->assign(kTimeIndex, fi);
                    }
                    const int expected = serial[fi]->addSpectrum(b.power, b.mask, scratchPower, scratchMask, b.start,
                                                                 f0, duration, bandwidth);
                    TilePlacer::Task task{placed[fi], i == 0, {}};
                    task.placement = placed[fi]->plan(kBatchRows, kBins, b.start, f0, duration, bandwidth);
                    // The plan, made before any pixel is placed, must already give the result that
                    // the direct call returns.
                    EXPECT_EQ(task.placement.result, expected);
                    EXPECT_TRUE(task.placement.adds);
                    tasks.push_back(task);
                }
                // The caller's matrices may change as soon as the batch is handed over.
                cv::Mat power = b.power.clone();
                // Clones, because copies of a cv::Mat share pixels: overwriting them directly
                // would spoil `batches` for the second round.
                cv::Mat mask = b.mask.clone();
                placer.submit(power, mask, std::move(tasks));
                // If submit kept a reference to these pixels and did not copy them, the helpers
                // could sum 1e6 or see an empty mask, and the comparison would fail.
                power.setTo(1e6f);
                mask.setTo(0);
            }
            // The tiles may be read only after this, when no placement is still running.
            placer.drain();
        }
        for (int fi = 0; fi < 2; ++fi) {
            EXPECT_TRUE(same_bytes(placed[fi]->power(), serial[fi]->power())) << "maxBatches " << maxBatches;
            EXPECT_TRUE(same_bytes(placed[fi]->mask(), serial[fi]->mask())) << "maxBatches " << maxBatches;
            // Guards against an empty success: two tiles that received nothing would also be
            // equal.
            EXPECT_GT(cv::countNonZero(placed[fi]->mask()), 0);
        }
    }
}

TEST_F(TilePlacerTest, DrainRaisesAFailedPlacementOnce) {
    const auto batches = make_batches(1);
    auto tile = make_tile(0);
    tile->assign(kTimeIndex, 0);
    TilePlacer placer(2, 2);
    TilePlacer::Task task{tile, true, {}};
    task.placement = tile->plan(kBatchRows, kBins, batches[0].start, 12.5, kBatchRows * kRowPeriod, kBins * kBinHz);
    task.placement.columns = cv::Range(0, kBins + 5);  // beyond the batch: the placement fails
    placer.submit(batches[0].power, batches[0].mask, {task});
    // The failure happens on a helper thread and surfaces here, not in submit. Raising it also
    // clears it, so the second drain is quiet.
    EXPECT_ANY_THROW(placer.drain());
    EXPECT_NO_THROW(placer.drain());
    // The placer goes on with later batches.
    task.placement = tile->plan(kBatchRows, kBins, batches[0].start, 12.5, kBatchRows * kRowPeriod, kBins * kBinHz);
    // The fresh plan replaces the spoiled column range, and clearing starts the tile anew whatever
    // the failed task left in it.
    task.clear = true;
    placer.submit(batches[0].power, batches[0].mask, {task});
    EXPECT_NO_THROW(placer.drain());
    // A quiet drain alone would not show that the batch was placed; the filled mask does.
    EXPECT_GT(cv::countNonZero(tile->mask()), 0);
}

}  // namespace
}  // namespace telmora
