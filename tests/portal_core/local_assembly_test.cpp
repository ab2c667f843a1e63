// The tile assembler over a local data directory: tiles read from files by the
// local backend client, assembled and drawn.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "client/backends/local_backend_client.h"
#include "client/portal/tms_assembler.h"
#include "common/config.h"
#include "common/logging.h"
#include "tests/support/backend_waits.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

class LocalAssemblyTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }
    void SetUp() override {
        ::setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        Config::create_instance();
    }
    void TearDown() override {
        if (assembler_) {
            assembler_->request_stop();
            assembler_->join();
            assembler_.reset();
        }
        client_.reset();
        Config::release_instance();
        ::unsetenv("TELMORA_SHARE");
    }

    // Lists and loads the collection through a local backend without hash checks.
    void open(const std::string& basename) { client_ = test::open_local_collection(data_.path() / "data", basename, "Grid"); }

    test::TempDir share_;
    test::TempDir data_;
    std::shared_ptr<LocalBackendClient> client_;
    std::unique_ptr<TMSAssembler> assembler_;
};

TEST_F(LocalAssemblyTest, TheWholeGridRisesCellByCell) {
    constexpr int kRows = 4;
    constexpr int kColumns = 4;
    constexpr int kSide = 16;
    const auto made = test::write_spectrogram_collection(data_.path() / "data" / "public", kRows, kColumns, kSide);
    open(made.basename);
    const Bounds& extent = made.record->bounds;
    const PortalBounds whole(extent.time.min, extent.time.max, extent.freq.min, extent.freq.max, extent.power.min,
                             extent.power.max);
    // One display pixel per tile pixel: display row r is plane row r (time), column c is frequency.
    assembler_ = std::make_unique<TMSAssembler>(client_, made.basename, cv::Size(kColumns * kSide, kRows * kSide), "grid");
    assembler_->request_portal_bounds(whole);
    ASSERT_TRUE(test::wait_until([&] { return assembler_->assemblies() == 1; }));
    EXPECT_EQ(assembler_->tiles_unavailable(), 0);

    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    assembler_->request_display_area(whole, area);
    ASSERT_TRUE(area->has_data);
    // A pixel step is power_max / 255 dB.
    const double tolerance = extent.power.max / 255.0;
    for (int a = 0; a < kRows; ++a) {
        for (int c = 0; c < kColumns; ++c) {
            for (const auto& [r, col] : {std::pair{3, 3}, {5, 9}, {15, 0}}) {
                const float got = area->spectrum.at<float>(a * kSide + r, c * kSide + col);
                EXPECT_NEAR(got, test::spectrogram_collection_db(kColumns, a, c, r, col), tolerance)
                    << "tile " << a << "," << c << " pixel " << r << "," << col;
            }
        }
    }
    EXPECT_EQ(cv::countNonZero(area->mask), 64 * 64);
}

}  // namespace
}  // namespace telmora

namespace telmora {
namespace {

TEST_F(LocalAssemblyTest, AWideViewUsesACoarserLevel) {
    constexpr int kRows = 16;
    constexpr int kColumns = 16;
    constexpr double kStep = 0.25;  // 16 x 16 cells stay below 75 dB
    const auto made = test::write_spectrogram_collection(data_.path() / "data" / "public", kRows, kColumns, 16, kStep);
    ASSERT_EQ(made.record->maxTimeZoom, 2);
    ASSERT_EQ(made.record->maxFreqZoom, 2);
    open(made.basename);
    const Bounds& extent = made.record->bounds;
    const PortalBounds whole(extent.time.min, extent.time.max, extent.freq.min, extent.freq.max, extent.power.min,
                             extent.power.max);
    get_child_logger("TMSAssembler", "wide");  // the assembler's logger, made before it exists
    test::ScopedLogCapture log("TMSAssembler_wide");
    // 16 tiles across 64 pixels: 4 tiles of 16 pixels at zoom 2.
    assembler_ = std::make_unique<TMSAssembler>(client_, made.basename, cv::Size(64, 64), "wide");
    assembler_->request_portal_bounds(whole);
    ASSERT_TRUE(test::wait_until([&] { return assembler_->assemblies() == 1; }));
    EXPECT_EQ(assembler_->tiles_unavailable(), 0);
    EXPECT_TRUE(log.contains("Slice = Freq: 350-354 @ 2. Time: 425000000-425000004 @ 2")) << log.text();

    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    assembler_->request_display_area(whole, area);
    ASSERT_TRUE(area->has_data);
    EXPECT_EQ(cv::countNonZero(area->mask), 64 * 64);
    // Each level-0 tile covers 4 x 4 display pixels, each the peak of a 4 x 4 block of
    // the tile: off the diagonal the cell's value, on it 10 dB more.
    const double tolerance = extent.power.max / 255.0;
    for (int a = 0; a < kRows; ++a) {
        for (int c = 0; c < kColumns; ++c) {
            const double cell = test::spectrogram_collection_db(kColumns, a, c, 0, 1, kStep);
            EXPECT_NEAR(area->spectrum.at<float>(a * 4 + 1, c * 4 + 2), cell, tolerance) << a << "," << c;
            EXPECT_NEAR(area->spectrum.at<float>(a * 4 + 2, c * 4 + 2), cell + 10.0, tolerance) << a << "," << c;
        }
    }
}

}  // namespace
}  // namespace telmora
