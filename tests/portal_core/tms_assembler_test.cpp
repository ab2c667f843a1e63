/*
 * Tests how requested views are fitted to a collection and how a worker thread turns stored tiles
 * into display images. The first half calls the zoom and bounds functions directly with tables of
 * cases. The second half runs the assembler over an in-memory backend: a request for bounds wakes
 * the worker, which assembles tiles into one of two planes, and a display request then takes the
 * finished plane and frees the other. Because the worker runs on its own, tests wait on its
 * counters or log before they check results, and they take planes whenever a further assembly must
 * go ahead.
 */
#include "client/portal/tms_assembler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "client/portal/affine_warp.h"
#include "client/portal/view_fitting.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- zoom choice and view fitting ----

struct ZoomCase {
    // One axis of a view: `display` and `tile` are sizes in pixels, and each zoom level halves the
    // number of tiles that `span` covers.
    const char* name;
    double span;  // in zoom-0 tiles
    std::int64_t display;
    std::int64_t tile;
    std::int64_t max_zoom;
    int zoom;  // -1: "Zoom out of range"
};

class ChooseZoom : public testing::TestWithParam<ZoomCase> {};

// The span is turned into physical units with a grid step of 2.5 and starts at 10 rather than 0,
// so a result that depended on the absolute position or ignored the grid would show up.
TEST_P(ChooseZoom, ShowsAboutOneTilePixelPerDisplayPixel) {
    const ZoomCase& c = GetParam();
    const double grid = 2.5;
    if (c.zoom < 0) {
        EXPECT_THROW(
            {
                try {
                    // Catching, comparing the text and throwing again lets one statement check
                    // both the message and the exception type; without the rethrow EXPECT_THROW
                    // would see no exception.
                    choose_zoom(10.0, 10.0 + c.span * grid, grid, c.display, c.tile, 0, c.max_zoom);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Zoom out of range");
                    throw;
                }
            },
            std::runtime_error);
    } else {
        EXPECT_EQ(choose_zoom(10.0, 10.0 + c.span * grid, grid, c.display, c.tile, 0, c.max_zoom), c.zoom);
    }
}

// Exact: 1024 tiles at zoom 8 become 4, or 1024 pixels for a display of 1000. RoundsUp: 3072 tiles
// give 6 at zoom 9 (1536 pixels) and 3 at zoom 10 (768 pixels), and 10 is expected. A display
// smaller than a tile still counts as one tile, so a span of 4 needs zoom 2. A zoom beyond the
// maximum is capped without an error, but a result of 63 is refused even when the maximum allows
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseZoom,
    testing::Values(ZoomCase{"Exact", 1024, 1000, 256, 20, 8}, ZoomCase{"RoundsUp", 3072, 1000, 256, 20, 10},
                    ZoomCase{"BelowZeroIsZero", 0.5, 1000, 256, 20, 0}, ZoomCase{"SmallDisplayIsOneTile", 4, 100, 256, 20, 2},
                    ZoomCase{"MaximumZeroAlwaysZero", 1e6, 1000, 256, 0, 0},
                    ZoomCase{"LimitedToTheMaximum", 1e6, 1000, 256, 5, 5},
                    ZoomCase{"AboveSixtyTwo", std::ldexp(1.0, 70), 1000, 256, 63, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A collection of 4 x 4 level-0 tiles of 16 x 16 pixels: 100..104 s, 1000..1400 Hz, 0..100 dB.
std::shared_ptr<TelCollection> grid_collection(const std::string& id) {
    // With these grid steps a tile index is the physical value divided by the step, so the tiles
    // run from 100 to 103 in time and from 10 to 13 in frequency. The tests below rely on these
    // numbers.
    auto collection = test::make_test_collection(id, false);
    TMCMetadata& record = *collection->metadata;
    record.tileSize = TileSize{16, 16};
    record.gridSec = 1.0;
    record.gridHz = 100.0;
    record.bounds = Bounds{Range{100.0, 104.0}, Range{1000.0, 1400.0}, Range{0.0, 100.0}};
    // Two levels are enough to gather the 4 x 4 tiles into one, since each level halves the count:
    // 4, 2, 1.
    record.maxTimeZoom = 2;
    record.maxFreqZoom = 2;
    // The lower ends are the smallest view allowed, which is what a request of zero width is
    // widened to; the upper ends equal the full extent.
    record.uiTimeSpanSec = Range{0.5, 4.0};
    record.uiFreqSpanHz = Range{50.0, 400.0};
    return collection;
}

struct AdjustCase {
    const char* name;
    PortalBounds request;
    PortalBounds expected;
};

class AdjustBounds : public testing::TestWithParam<AdjustCase> {};

TEST_P(AdjustBounds, FitsTheRequestIntoTheCollection) {
    // The record is built anew for each case, so no case can see changes made by another.
    const auto collection = grid_collection("fit");
    const PortalBounds got = adjust_bounds(GetParam().request, *collection->metadata);
    const PortalBounds& want = GetParam().expected;
    EXPECT_DOUBLE_EQ(got.time_min, want.time_min);
    EXPECT_DOUBLE_EQ(got.time_max, want.time_max);
    EXPECT_DOUBLE_EQ(got.freq_min, want.freq_min);
    EXPECT_DOUBLE_EQ(got.freq_max, want.freq_max);
    EXPECT_DOUBLE_EQ(got.power_min, want.power_min);
    EXPECT_DOUBLE_EQ(got.power_max, want.power_max);
}

// Time and frequency keep their width and move inside: 95..97 becomes 100..102. Power may hang
// over the edge as long as 10 dB of it, or its whole width if narrower, stays within 0..100:
// -50..-20 moves up to -20..10, while -4..2 moves to 0..6. Zero width grows evenly about its
// centre, so 102 becomes 101.75..102.25 with the 0.5 s minimum. A NaN at either end of an axis
// gives that axis the collection's full range.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdjustBounds,
    testing::Values(
        AdjustCase{"Inside", {101, 102, 1100, 1200, 20, 80}, {101, 102, 1100, 1200, 20, 80}},
        AdjustCase{"WiderThanTheCollection", {90, 110, 900, 1500, 20, 80}, {100, 104, 1000, 1400, 20, 80}},
        AdjustCase{"StartsEarlyMovesLater", {95, 97, 1000, 1100, 20, 80}, {100, 102, 1000, 1100, 20, 80}},
        AdjustCase{"EndsLateMovesEarlier", {101, 105, 1350, 1450, 20, 80}, {100, 104, 1300, 1400, 20, 80}},
        AdjustCase{"PowerFarBelow", {101, 102, 1100, 1200, -50, -20}, {101, 102, 1100, 1200, -20, 10}},
        AdjustCase{"PowerNarrowBelow", {101, 102, 1100, 1200, -4, 2}, {101, 102, 1100, 1200, 0, 6}},
        AdjustCase{"PowerNarrowInside", {101, 102, 1100, 1200, 5, 7}, {101, 102, 1100, 1200, 5, 7}},
        AdjustCase{"PowerFarAbove", {101, 102, 1100, 1200, 150, 160}, {101, 102, 1100, 1200, 90, 100}},
        AdjustCase{"ReversedIsSwapped", {102, 101, 1200, 1100, 80, 20}, {101, 102, 1100, 1200, 20, 80}},
        AdjustCase{"ZeroWidthWidensToTheSmallestView", {102, 102, 1200, 1200, 30, 30},
                   {101.75, 102.25, 1175, 1225, 29.5, 30.5}},
        AdjustCase{"NotFiniteTakesTheCollection", {kNaN, 102, 1100, kNaN, kNaN, 1}, {100, 104, 1000, 1400, 0, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NowMs, IsTheWallClockInMilliseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t now = now_ms();
    EXPECT_GE(now, before);
    // The fixed floor catches a wrong unit or epoch: a count in seconds would be a thousand times
    // smaller and fail here.
    EXPECT_GT(now, 1'600'000'000'000);
}

// ---- the assembler over an in-memory backend ----

// Level-0 tile (ti, fi) holds 10 * (ti - 100) + (fi - 10) + 1 dB everywhere.
double tile_db(std::int64_t ti, std::int64_t fi) { return 10.0 * static_cast<double>(ti - 100) + static_cast<double>(fi - 10) + 1.0; }

// A stored 16 x 16 tile of `power`, fully covered, at scale 1 and offset 0.
std::vector<std::uint8_t> tile_bytes_of(const cv::Mat& power, std::int64_t ti, std::int64_t fi, std::int64_t tz = 0,
                                        std::int64_t fz = 0) {
    // The content holds pointers to the two PNG buffers, so both must stay alive until the tile
    // has been finished. With scale 1 and offset 0 the 8-bit pixel value is the power in dB.
    const auto power_png = encode_png(power);
    const auto mask_png = encode_png(cv::Mat(16, 16, CV_8UC1, cv::Scalar(255)));
    SpectrogramTileContent content;
    content.ti = ti;
    content.fi = fi;
    content.tz = tz;
    content.fz = fz;
    content.scale = 1.0f;
    content.offset = 0.0f;
    content.peakPng = &power_png;
    content.maskPng = &mask_png;
    flatbuffers::FlatBufferBuilder builder;
    finish_spectrogram_tile(builder, content);
    // The bytes are copied out because the builder owns its buffer and frees it on return.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::vector<std::uint8_t> tile_bytes(std::int64_t ti, std::int64_t fi, std::int64_t tz = 0, std::int64_t fz = 0) {
    // tile_db yields whole numbers that fit in 8 bits, so storing them in the image loses nothing.
    return tile_bytes_of(cv::Mat(16, 16, CV_8UC1, cv::Scalar(tile_db(ti, fi))), ti, fi, tz, fz);
}

const PortalBounds kWhole(100, 104, 1000, 1400, 0, 100);

// Gives each test a fresh configuration, a backend holding 16 known tiles and, once start() is
// called, a running assembler. Tests that need other tiles or another record change the backend
// before start().
class AssemblerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }

    void SetUp() override {
        ::setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        // The environment variable is set before the configuration is created and removed after it
        // is released, so the temporary share is in place for the whole life of the instance.
        Config::create_instance();
        backend_ = std::make_shared<test::MockBackendClient>();
        backend_->put_collection(grid_collection(kId));
        for (std::int64_t ti = 100; ti < 104; ++ti) {
            for (std::int64_t fi = 10; fi < 14; ++fi) entries_.push_back(backend_->put_tile(kId, ti, fi, 0, 0, tile_bytes(ti, fi)));
        }
    }

    void TearDown() override {
        // A test may have destroyed the assembler itself, hence the null check. Others have
        // already stopped and joined it, so both calls must bear being repeated. The worker has to
        // end before the backend and configuration it works with are given up.
        if (assembler_) {
            assembler_->request_stop();
            assembler_->join();
            assembler_.reset();
        }
        backend_.reset();
        Config::release_instance();
        ::unsetenv("TELMORA_SHARE");
    }

    // Listing and loading run on workers of the backend. Each is joined before the next step,
    // because the collection must be listed before it can be loaded and loaded before an assembler
    // can be built on it.
    void load() {
        backend_->query_tmcs();
        backend_->join_listing_worker();
        ASSERT_TRUE(backend_->load_collection(std::make_shared<CollectionROI>(kId, PortalBounds())));
        backend_->join_load_collection_worker();
    }

    void start(cv::Size display = cv::Size(64, 64)) {
        load();
        assembler_ = std::make_unique<TMSAssembler>(backend_, kId, display, "test");
        // The captured logger name ends in the name passed to the assembler, \"test\";
        // idle_after() counts messages under it, so the two must change together.
        worker_log_ = std::make_unique<test::ScopedLogCapture>("TMSAssembler_test");
    }

    // Waits until the worker has finished `count` assemblies.
    ::testing::AssertionResult assembled(std::int64_t count) {
        // The count must match exactly, so a surplus assembly makes the wait fail instead of
        // passing unnoticed.
        return test::wait_until([&] { return assembler_->assemblies() == count; },
                                [&] { return std::to_string(assembler_->assemblies()) + " assemblies"; });
    }
    // Waits until the worker has twice more looked for work after `moment` and found none
    // (no new request, no retry due); the second of those looks began after `moment`.
    ::testing::AssertionResult idle_after(std::chrono::steady_clock::time_point moment) {
        // This must match the worker's log text; if that wording changes, the waits for idleness
        // time out.
        constexpr const char* kIdle = "wait_for_request: No new request";
        std::optional<std::size_t> idle_at_moment;
        return test::wait_until(
            [&] {
                // The count is taken once, at the first poll after the moment. If it is 7 then,
                // the wait ends at 9: the eighth message may come from a look that was already
                // under way, the ninth cannot.
                if (!idle_at_moment && std::chrono::steady_clock::now() >= moment) idle_at_moment = worker_log_->count(kIdle);
                return idle_at_moment && worker_log_->count(kIdle) >= *idle_at_moment + 2;
            },
            [&] { return std::to_string(assembler_->assemblies()) + " assemblies"; });
    }
    ::testing::AssertionResult idle() { return idle_after(std::chrono::steady_clock::now()); }
    // Waits until the worker waits for the consumer to free a plane.
    ::testing::AssertionResult waiting_for_the_consumer() {
        return test::wait_until([&] { return assembler_->waiting_for_free_plane(); },
                                [&] { return std::to_string(assembler_->assemblies()) + " assemblies"; });
    }

    // Display pixel of (time, frequency) in a 64 x 64 vertical view of the whole collection.
    static float db_at(const DisplayArea& area, double time, double freq) {
        const int row = static_cast<int>((time - 100.0) / 4.0 * 64.0);
        const int col = static_cast<int>((freq - 1000.0) / 400.0 * 64.0);
        return area.spectrum.at<float>(row, col);
    }
    // Uses the same mapping as db_at(); 255 marks a pixel covered by a tile and 0 one without
    // data.
    static int mask_at(const DisplayArea& area, double time, double freq) {
        const int row = static_cast<int>((time - 100.0) / 4.0 * 64.0);
        const int col = static_cast<int>((freq - 1000.0) / 400.0 * 64.0);
        return area.mask.at<std::uint8_t>(row, col);
    }

    static constexpr const char* kId = "0123456789abcdef0123456789abcdef";
    test::TempDir share_;
    std::shared_ptr<test::MockBackendClient> backend_;
    std::vector<std::shared_ptr<TelMetadatum>> entries_;
    std::unique_ptr<TMSAssembler> assembler_;
    std::unique_ptr<test::ScopedLogCapture> worker_log_;
};

TEST_F(AssemblerTest, DrawsTheWholeCollection) {
    start();
    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    // Asking before any plane exists must return at once and leave the area without data, as the
    // consumer cannot block on the worker.
    assembler_->request_display_area(kWhole, area);
    EXPECT_FALSE(area->has_data);  // nothing assembled yet

    EXPECT_TRUE(assembler_->request_portal_bounds(kWhole).same_area(kWhole));
    ASSERT_TRUE(assembled(1));
    // The flag says that a finished plane waits to be taken; taking it through
    // request_display_area() clears it.
    EXPECT_TRUE(assembler_->is_dirty());
    assembler_->request_display_area(kWhole, area);
    ASSERT_TRUE(area->has_data);
    EXPECT_FALSE(assembler_->is_dirty());
    EXPECT_TRUE(area->bounds == kWhole);
    EXPECT_EQ(area->spectrum.size(), cv::Size(64, 64));
    EXPECT_EQ(assembler_->tiles_unavailable(), 0);
    // The points fall into four different tiles, two of them near tile edges, so swapped axes or a
    // shift by a tile would give another value: 103.9 s and 1390 Hz lie in tile (103, 13), which
    // holds 34 dB.
    const struct {
        double time, freq;
    } points[] = {{100.5, 1050}, {102.5, 1350}, {103.9, 1390}, {101.2, 1210}};
    for (const auto& p : points) {
        const auto ti = static_cast<std::int64_t>(std::floor(p.time));
        const auto fi = static_cast<std::int64_t>(std::floor(p.freq / 100.0));
        EXPECT_FLOAT_EQ(db_at(*area, p.time, p.freq), static_cast<float>(tile_db(ti, fi))) << p.time << " " << p.freq;
        EXPECT_EQ(mask_at(*area, p.time, p.freq), 255);
    }
    // One read for each of the 4 x 4 tiles.
    EXPECT_EQ(backend_->tile_reads(), 16);
}

TEST_F(AssemblerTest, APowerOnlyChangeStartsNoAssembly) {
    start();
    assembler_->request_portal_bounds(kWhole);
    ASSERT_TRUE(assembled(1));
    PortalBounds brighter = kWhole;
    // Power limits change how values are shown, not which tiles are needed, so the plane already
    // made stays valid.
    brighter.power_min = 40;
    assembler_->request_portal_bounds(brighter);
    // The absence of an assembly can only be checked after the worker has had its chance to start
    // one.
    ASSERT_TRUE(idle());
    EXPECT_EQ(assembler_->assemblies(), 1);
    EXPECT_EQ(backend_->tile_reads(), 16);
}

TEST_F(AssemblerTest, AViewWithinTheSameTilesReadsNoTileAgain) {
    start();
    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    struct Case {
        PortalBounds view;
        int reads;  // tile reads so far
    };
    // Tiles 100..102 x 10..12 twice (a small pan), then 101..103 x 10..12 twice.
    const Case cases[] = {{{100.2, 102.2, 1000, 1200, 0, 100}, 9},
                          {{100.4, 102.4, 1010, 1210, 0, 100}, 9},
                          {{101.1, 103.1, 1010, 1210, 0, 100}, 18},
                          {{101.3, 103.3, 1020, 1220, 0, 100}, 18}};
    std::int64_t served = 0;
    for (const Case& c : cases) {
        assembler_->request_portal_bounds(c.view);
        // Each view counts as an assembly even when it reads no tiles, so the counter still tells
        // when the worker is done with it.
        ASSERT_TRUE(assembled(served + 1)) << c.view.to_string();
        ++served;
        EXPECT_TRUE(assembler_->is_dirty());
        EXPECT_EQ(backend_->tile_reads(), c.reads) << c.view.to_string();
        EXPECT_EQ(assembler_->tiles_decoded_total(), c.reads) << c.view.to_string();
        // Besides giving the pixels to check, this takes the plane, so the next view does not wait
        // for a free one.
        assembler_->request_display_area(c.view, area);
        ASSERT_TRUE(area->has_data);
        // Row 0 is the view's start time, column 0 its lowest frequency.
        const auto ti = static_cast<std::int64_t>(std::floor(c.view.time_min));
        const auto fi = static_cast<std::int64_t>(std::floor(c.view.freq_min / 100.0));
        EXPECT_FLOAT_EQ(area->spectrum.at<float>(0, 0), static_cast<float>(tile_db(ti, fi))) << c.view.to_string();
    }
    // Past the retry pause the worker still finds nothing to do: no tile is assembled again.
    ASSERT_TRUE(idle_after(std::chrono::steady_clock::now() + TMSAssembler::kRetryPause));
    EXPECT_EQ(assembler_->assemblies(), served);
    EXPECT_EQ(backend_->tile_reads(), 18);
}

TEST_F(AssemblerTest, QuickRequestsCollapseIntoTheLast) {
    start();
    get_child_logger("TMSAssembler", "test");  // the assembler's logger, made before it exists
    test::ScopedLogCapture log("TMSAssembler_test");
    assembler_->request_portal_bounds(kWhole);
    ASSERT_TRUE(assembled(1));
    // The committed plane is not taken yet, so the next assembly waits for a free plane.
    const PortalBounds second(100, 102, 1000, 1200, 0, 100);
    const PortalBounds third(101, 103, 1000, 1200, 0, 100);
    const PortalBounds fourth(102, 104, 1200, 1400, 0, 100);
    assembler_->request_portal_bounds(second);
    // The message shows that the worker has picked up the second request. Sent any earlier, the
    // third could replace the second and the count would be one short.
    ASSERT_TRUE(test::wait_until([&] { return log.contains("Assembling plane for bounds " + second.to_string()); }));
    assembler_->request_portal_bounds(third);
    // The worker is held up with the second view, so this request overwrites the third before it
    // is ever looked at.
    assembler_->request_portal_bounds(fourth);

    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    assembler_->request_display_area(kWhole, area);  // takes the first plane, freeing the other
    ASSERT_TRUE(assembled(2));
    // Taking the second plane frees the space that the fourth view needs; without it the worker
    // would wait here.
    assembler_->request_display_area(second, area);
    ASSERT_TRUE(assembled(3));
    ASSERT_TRUE(idle());
    EXPECT_EQ(assembler_->assemblies(), 3);
    EXPECT_FALSE(log.contains("Assembling plane for bounds " + third.to_string()));
    EXPECT_TRUE(log.contains("Assembling plane for bounds " + fourth.to_string()));
}

TEST_F(AssemblerTest, UnusableTilesAreSkippedCountedAndRetried) {
    // Tile (101, 11) fails its check, (102, 12) is another tile's bytes, (103, 13) is not a tile.
    const std::vector<std::uint8_t> good = tile_bytes(101, 11);
    // This swaps the bytes under an existing entry, so they no longer agree with it. put_tile()
    // below stores the wrong bytes as a new entry, so those two tiles must be caught by their
    // content instead.
    backend_->corrupt_tile(kId, TelMetadatum(101, 11, 0, 0), tile_bytes(103, 13));
    backend_->put_tile(kId, 102, 12, 0, 0, tile_bytes(100, 10));
    backend_->put_tile(kId, 103, 13, 0, 0, std::vector<std::uint8_t>(40, 0x5a));
    start();
    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    assembler_->request_portal_bounds(kWhole);
    ASSERT_TRUE(assembled(1));
    EXPECT_EQ(assembler_->tiles_unavailable(), 3);
    assembler_->request_display_area(kWhole, area);
    ASSERT_TRUE(area->has_data);
    for (const auto& [time, freq] : {std::pair{101.5, 1150.0}, {102.5, 1250.0}, {103.5, 1350.0}}) {
        EXPECT_EQ(mask_at(*area, time, freq), 0) << time;
    }
    // The neighbours of the bad tiles must be drawn as usual: one failure does not spoil the
    // plane.
    EXPECT_EQ(mask_at(*area, 100.5, 1050.0), 255);
    EXPECT_FLOAT_EQ(db_at(*area, 103.5, 1250.0), static_cast<float>(tile_db(103, 12)));

    // The backend recovers: a retry of the same bounds picks the tile up.
    backend_->corrupt_tile(kId, TelMetadatum(101, 11, 0, 0), good);
    ASSERT_TRUE(test::wait_until([&] { return assembler_->assemblies() >= 2; }));
    // Only the repaired tile comes back; the other two still hold unusable content.
    EXPECT_EQ(assembler_->tiles_unavailable(), 2);
    assembler_->request_display_area(kWhole, area);
    EXPECT_EQ(mask_at(*area, 101.5, 1150.0), 255);
    EXPECT_FLOAT_EQ(db_at(*area, 101.5, 1150.0), static_cast<float>(tile_db(101, 11)));
    // Retries stop after their number even while tiles stay unavailable; the consumer
    // takes each plane so the next retry finds a free one.
    ASSERT_TRUE(test::wait_until([&] {
        assembler_->request_display_area(kWhole, area);
        // The first assembly plus its retries make up the total.
        return assembler_->assemblies() == 1 + TMSAssembler::kRetries;
    }));
    // The last plane is taken so that a further retry would find room and be counted, rather than
    // stay hidden behind a full set of planes.
    assembler_->request_display_area(kWhole, area);
    ASSERT_TRUE(idle_after(std::chrono::steady_clock::now() + TMSAssembler::kRetryPause));
    EXPECT_EQ(assembler_->assemblies(), 1 + TMSAssembler::kRetries);
}

TEST_F(AssemblerTest, ATileThatIsNotDecodedLeavesNoEarlierPowerInItsPlace) {
    // The two planes are reused: the third assembly lands in the first one's matrices,
    // where tile (102, 12) held its power before it became unreadable.
    const PortalBounds first(100, 102.9, 1000, 1290, 0, 100);
    const PortalBounds second(101, 103.9, 1100, 1390, 0, 100);
    const PortalBounds third(100.1, 102.9, 1010, 1290, 0, 100);
    start();
    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    const PortalBounds views[] = {first, second, third};
    for (std::int64_t served = 0; served < 3; ++served) {
        // The tile is damaged only now because the second view also covers it; earlier damage
        // would leave the first plane without the old power this test looks for.
        if (served == 2) backend_->corrupt_tile(kId, TelMetadatum(102, 12, 0, 0), tile_bytes(100, 10));
        assembler_->request_portal_bounds(views[served]);
        ASSERT_TRUE(assembled(served + 1)) << views[served].to_string();
        assembler_->request_display_area(views[served], area);  // takes the plane, freeing the other
        ASSERT_TRUE(area->has_data);
    }
    EXPECT_EQ(assembler_->tiles_unavailable(), 1);
    // A tag keeps the spectrum whatever the mask says: it must not hold the old 23 dB.
    const int row = static_cast<int>((102.5 - third.time_min) / (third.time_max - third.time_min) * 64.0);
    const int col = static_cast<int>((1250.0 - third.freq_min) / (third.freq_max - third.freq_min) * 64.0);
    EXPECT_EQ(area->mask.at<std::uint8_t>(row, col), 0);
    EXPECT_EQ(area->spectrum.at<float>(row, col), 0.0f);
    EXPECT_FLOAT_EQ(area->spectrum.at<float>(0, 0), static_cast<float>(tile_db(100, 10)));
}

TEST_F(AssemblerTest, StopEndsAWorkerWaitingForAFreePlane) {
    start();
    assembler_->request_portal_bounds(kWhole);
    ASSERT_TRUE(assembled(1));
    assembler_->request_portal_bounds(PortalBounds(100, 102, 1000, 1200, 0, 100));
    ASSERT_TRUE(waiting_for_the_consumer());
    assembler_->request_stop();
    // join() would hang if the stop request did not wake a worker that waits for a plane.
    assembler_->join();
    EXPECT_EQ(assembler_->assemblies(), 1);
}

TEST_F(AssemblerTest, DestructionEndsAWaitingWorkerEvenWithoutAStopRequest) {
    start();
    assembler_->request_portal_bounds(kWhole);
    ASSERT_TRUE(assembled(1));
    assembler_->request_portal_bounds(PortalBounds(100, 102, 1000, 1200, 0, 100));
    ASSERT_TRUE(waiting_for_the_consumer());
    assembler_.reset();                  // returns once the worker has seen the abort
    // Still the 16 reads of the first view: the worker waits for a free plane before it reads
    // tiles for the next one.
    EXPECT_EQ(backend_->tile_reads(), 16);
}

TEST_F(AssemblerTest, ExtractWaitsForAPlaneThatCoversTheBounds) {
    start();
    const PortalBounds part(101, 102, 1100, 1300, 0, 100);
    assembler_->request_portal_bounds(kWhole);
    auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(16, 64));
    // No wait is needed before this call, as it blocks until a finished plane covers the part. The
    // part may be smaller than the requested bounds, and the area then carries the bounds of the
    // part.
    ASSERT_TRUE(assembler_->extract_when_available(part, area));
    EXPECT_TRUE(area->has_data);
    EXPECT_TRUE(area->bounds == part);
    // Row 0 of the view is 101 s, column 0 is 1100 Hz.
    EXPECT_FLOAT_EQ(area->spectrum.at<float>(0, 0), static_cast<float>(tile_db(101, 11)));

    assembler_->request_stop();
    // The plane at hand covers these bounds too, but once a stop is requested the call fails and
    // clears the area's flag instead of drawing or waiting.
    EXPECT_FALSE(assembler_->extract_when_available(PortalBounds(102, 103, 1000, 1100, 0, 100), area));
    EXPECT_FALSE(area->has_data);
}

// Level-0 tile (ti, fi) whose every pixel differs from its neighbours, so that a view
// showing fewer pixels than the plane shows each neighbourhood's maximum.
cv::Mat patterned_power(std::int64_t ti, std::int64_t fi) {
    cv::Mat power(16, 16, CV_8UC1);
    for (int y = 0; y < 16; ++y) {
        // One step in x changes the value by 11 and one in y by 37, modulo 101, so neighbours
        // differ and all values stay within 0..100. Pixel (0, 0) of tile (100, 10) is 5590 % 101 =
        // 35.
        for (int x = 0; x < 16; ++x) power.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((37 * y + 11 * x + 53 * ti + 29 * fi) % 101);
    }
    return power;
}

std::vector<std::uint8_t> patterned_tile_bytes(std::int64_t ti, std::int64_t fi) {
    return tile_bytes_of(patterned_power(ti, fi), ti, fi);
}

TEST_F(AssemblerTest, PannedViewsShowTheNeighbourhoodMaximaOfThePlane) {
    // Level 0 only, so that a 16 x 16 display samples a plane of 64 x 64.
    auto collection = grid_collection(kId);
    // With levels allowed, a 16-pixel display would pick one where the collection is a single
    // tile, and there would be no neighbourhood to take a maximum over.
    collection->metadata->maxTimeZoom = 0;
    collection->metadata->maxFreqZoom = 0;
    backend_->put_collection(collection);
    cv::Mat plane(64, 64, CV_32FC1);
    for (std::int64_t ti = 100; ti < 104; ++ti) {
        for (std::int64_t fi = 10; fi < 14; ++fi) {
            backend_->put_tile(kId, ti, fi, 0, 0, patterned_tile_bytes(ti, fi));
            // The target region already has the right size and type, so convertTo() writes into
            // the plane itself. Frequency gives the x offset and time the y offset: tile (101, 12)
            // starts at column 32, row 16.
            patterned_power(ti, fi).convertTo(plane(cv::Rect(16 * static_cast<int>(fi - 10), 16 * static_cast<int>(ti - 100), 16, 16)), CV_32F);
        }
    }
    const cv::Size display(16, 16);
    start(display);
    assembler_->request_portal_bounds(kWhole);
    ASSERT_TRUE(assembled(1));

    // The whole view, then a view of half the spans panned in small steps, then a jump.
    std::vector<PortalBounds> views{kWhole};
    // A step of 0.15 s is 2.4 plane pixels and one of 8 Hz is 1.28, so the views start at varying
    // fractions of a pixel. The jump back at the end would reveal anything wrongly kept from the
    // views before it.
    for (int k = 0; k <= 12; ++k) views.emplace_back(100.0 + 0.15 * k, 102.0 + 0.15 * k, 1000.0 + 8.0 * k, 1200.0 + 8.0 * k, 0, 100);
    views.emplace_back(100.1, 102.1, 1010, 1210, 0, 100);
    const std::int32_t direction = Config::config_struct()->client.portal.time_direction;
    auto area = std::make_shared<DisplayArea>(display, display);
    for (std::size_t i = 0; i < views.size(); ++i) {
        const PortalBounds& view = views[i];
        assembler_->request_display_area(view, area);
        ASSERT_TRUE(area->has_data) << "view " << i;
        cv::Mat kernel;
        cv::Mat transform;
        // The expected image uses the same kernel and transform function as the client code, so
        // this test checks how they are applied to the plane, not how they are calculated.
        calc_affine_warp(Range{100, 104}, Range{1000, 1400}, plane.size(), Range{view.time_min, view.time_max},
                         Range{view.freq_min, view.freq_max}, display, direction, kernel, transform);
        // A kernel of one pixel would make dilation do nothing and the comparison would no longer
        // test the maxima.
        ASSERT_GT(kernel.total(), 1u) << "view " << i;
        cv::Mat dilated;
        // The whole plane is dilated before sampling, as a plain reference. Sampling first would
        // drop peaks that lie between the sampled pixels.
        cv::dilate(plane, dilated, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
        cv::Mat expected;
        cv::warpAffine(dilated, expected, transform, display, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        // The largest difference must be exactly zero: maxima and nearest-pixel sampling copy
        // values and never blend them, so no tolerance is needed.
        EXPECT_EQ(cv::norm(area->spectrum, expected, cv::NORM_INF), 0.0) << "view " << i;
    }
    // Panning inside the plane is served by the consumer's calls alone; the worker is not asked
    // again.
    EXPECT_EQ(assembler_->assemblies(), 1);
}

TEST_F(AssemblerTest, ADisplayWithoutSizeIsNotDrawn) {
    start(cv::Size(0, 0));
    assembler_->request_portal_bounds(kWhole);
    auto area = std::make_shared<DisplayArea>(cv::Size(4, 4), cv::Size(4, 4));
    // Set beforehand so that the check below proves the call clears it; the matrices must keep
    // their size.
    area->has_data = true;
    assembler_->request_display_area(kWhole, area);
    EXPECT_FALSE(area->has_data);
    EXPECT_EQ(area->spectrum.size(), cv::Size(4, 4));
    // This must return at once, since no plane will ever come for a display without pixels.
    EXPECT_FALSE(assembler_->extract_when_available(kWhole, area));
}

// A record whose extent spans far more tiles than its zoom levels can gather (read without
// hash checks, nothing vouches for it) would ask for a plane as wide as the extent. The
// plane is bounded by the display instead: the view is drawn when the coarsest level fits
// that bound and refused, saying why, when it does not, without the plane ever being made.
TEST_F(AssemblerTest, AViewWiderThanTheCoarsestLevelsReachIsRefused) {
    struct Case {
        const char* name;
        double time_extent;
        std::int32_t max_time_zoom;
        const char* refusal;  // its start; empty when the view is drawn
    };
    // Both ends count, so 100 s from 100 on touches 101 tiles and 1000..1400 Hz touches 5. Fifteen
    // seconds give 16 x 5 = 80 tiles, within the limit of 100. With 30 levels a tile spans 2^30 s,
    // about 1.07e9, so a billion seconds come down to a few tiles.
    const Case cases[] = {
        {"a billion tiles, one level", 1e9, 0,
         "the view spans 1000000001 x 5 tiles (time x frequency) at the coarsest zoom levels the collection has (0, "
         "0); a display of 64 x 64 pixels takes at most 100 tiles"},
        {"a billion tiles, levels up to one tile", 1e9, 30, ""},
        {"a hundred tiles, one level", 100.0, 0, "the view spans 101 x 5 tiles"},
        {"fifteen tiles, one level", 15.0, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("abcdefabcdefabcdefabcdefabcdef{:02x}", n++);
        auto wide = grid_collection(id);
        wide->metadata->bounds.time.max = 100.0 + c.time_extent;
        wide->metadata->maxTimeZoom = c.max_time_zoom;
        // The largest allowed view grows with the extent, so that the request for all of it stays
        // within the record's own limits.
        wide->metadata->uiTimeSpanSec = Range{0.5, c.time_extent};
        backend_->put_collection(wide);
        // Only one tile is stored: whether a view is drawn or refused depends on its extent, not
        // on how many tiles exist.
        backend_->put_tile(id, 100, 10, 0, 0, tile_bytes(100, 10));
        backend_->query_tmcs();
        backend_->join_listing_worker();
        ASSERT_TRUE(backend_->load_collection(std::make_shared<CollectionROI>(id, PortalBounds())));
        backend_->join_load_collection_worker();

        TMSAssembler assembler(backend_, id, cv::Size(64, 64), "wide");
        const PortalBounds whole(100.0, 100.0 + c.time_extent, 1000, 1400, 0, 100);
        const PortalBounds asked = assembler.request_portal_bounds(whole);
        // A refused view also counts as an assembly, so the same wait serves both outcomes.
        ASSERT_TRUE(test::wait_until([&] { return assembler.assemblies() == 1; },
                                     [&] { return std::to_string(assembler.assemblies()) + " assemblies"; }));
        auto area = std::make_shared<DisplayArea>(cv::Size(64, 64), cv::Size(64, 64));
        // The adjusted bounds returned by the request are used here, since they are the ones the
        // worker assembled for.
        assembler.request_display_area(asked, area);
        const bool drawn = std::string(c.refusal).empty();
        EXPECT_EQ(area->has_data, drawn);
        if (drawn) {
            EXPECT_EQ(assembler.assembly_refusal(), "");
        } else {
            EXPECT_EQ(assembler.tiles_used(), 0);
            EXPECT_TRUE(assembler.assembly_refusal().starts_with(c.refusal)) << assembler.assembly_refusal();
        }
        // This assembler is local to the loop, so TearDown() does not stop it; it is ended here
        // before the next record is loaded.
        assembler.request_stop();
        assembler.join();
    }
}

TEST_F(AssemblerTest, RefusesCollectionsItCannotAssemble) {
    // load() has not been called, so the backend knows the collection but has not loaded it, and
    // the constructor must throw.
    EXPECT_THROW(TMSAssembler(backend_, kId, cv::Size(64, 64), "absent"), std::out_of_range);

    struct Case {
        const char* name;
        std::function<void(TMCMetadata&)> spoil;
        const char* error;
    };
    // Each case spoils one field of a sound record, so the message shows which check caught it.
    // 1e308 is finite and fails on range, while infinity and an empty power range fail as not
    // being finite ranges. With 1e-300 s per tile the bounds are fine, but the index of 104 s
    // would be about 1e302, far beyond a 64-bit integer.
    const Case cases[] = {
        {"8 x 8 tiles", [](TMCMetadata& r) { r.tileSize = TileSize{8, 8}; },
         "invalid collection record: tile size 8x8 outside 16..4096"},
        {"time up to 1e308", [](TMCMetadata& r) { r.bounds.time.max = 1e308; },
         "invalid collection record: time bounds 100..1e+308 outside 0..10000000000"},
        {"negative frequency", [](TMCMetadata& r) { r.bounds.freq.min = -1e9; },
         "invalid collection record: frequency bounds -1000000000..1400 outside 0..1000000000000"},
        {"a tile of 1e-300 s", [](TMCMetadata& r) { r.gridSec = 1e-300; },
         "invalid collection record: time bounds 100..104 spans too many tiles of 1e-300"},
        {"infinite time", [](TMCMetadata& r) { r.bounds.time.max = INFINITY; },
         "invalid collection record: bounds are not finite ranges"},
        {"flat power", [](TMCMetadata& r) { r.bounds.power.max = r.bounds.power.min; },
         "invalid collection record: bounds are not finite ranges"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto odd = grid_collection(fmt::format("fedcba9876543210fedcba98765432{:02x}", n++));
        c.spoil(*odd->metadata);
        backend_->put_collection(odd);
        backend_->query_tmcs();
        backend_->join_listing_worker();
        // Loading accepts these records; it is the assembler's constructor that must refuse them.
        ASSERT_TRUE(backend_->load_collection(std::make_shared<CollectionROI>(odd->get_basename(), PortalBounds())));
        backend_->join_load_collection_worker();
        try {
            TMSAssembler assembler(backend_, odd->get_basename(), cv::Size(64, 64), "odd");
            // Reached only when the constructor did not throw. An exception that is not a
            // runtime_error passes the handler below and fails the test as well.
            ADD_FAILURE() << "the record was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace telmora
