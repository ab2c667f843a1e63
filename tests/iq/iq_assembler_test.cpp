#include "client/portal/iq_assembler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/storage/iq_tile_table.h"
#include "common/storage/tile_image.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr TileSize kTile{8, 8};
// Magnitude pixels map to exp((p - 100) / 10): the fill value 100 stands for 1.0.
constexpr float kScale = 10.0f;
constexpr float kOffset = 100.0f;

// Two settings: the first from 100 s with two channels of 120 Hz (three tiles of 40 Hz
// each, four tiles of 8 s), the second from 200 s with one channel.
void shape_record(TMCMetadata& r) {
    r.tileSize = kTile;
    r.gridHz = 40.0;
    r.gridSec = 8.0;
    r.frontEndSettings = {
        FrontEndSetting{Range{100.0, 132.0}, Range{1000.0, 1240.0}, {Range{1000.0, 1120.0}, Range{1120.0, 1240.0}}},
        FrontEndSetting{Range{200.0, 216.0}, Range{5000.0, 5120.0}, {Range{5000.0, 5120.0}}}};
    r.bounds = Bounds{Range{100.0, 216.0}, Range{1000.0, 5120.0}, Range{-20.0, 40.0}};
}

// A tile of constant magnitude pixel `level` (phase 0) that says it is (stored_ti, fi).
std::vector<std::uint8_t> tile_bytes(std::int64_t stored_ti, std::int64_t fi, std::int64_t fes, std::int64_t ci,
                                     double origin, std::uint8_t level = 100) {
    const cv::Mat image(kTile.height, kTile.width, CV_8UC4, cv::Scalar(level, level, 0, 0));
    const cv::Mat mask(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255));
    const auto image_png = encode_png(image);
    const auto mask_png = encode_png(mask);
    IQTileContent content;
    content.ti = stored_ti;
    content.fi = fi;
    content.fes = fes;
    content.ci = ci;
    const PrecTime when(origin);
    content.origin = fb::IQTileOrigin(when.seconds, when.fraction, 0.0);
    content.scale = kScale;
    content.offset = kOffset;
    content.iqPng = &image_png;
    content.maskPng = &mask_png;
    flatbuffers::FlatBufferBuilder builder;
    finish_iq_tile(builder, content);
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

class IQAssemblerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }

    void SetUp() override {
        ::setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        Config::create_instance();
        test::MockBackendClient::Settings settings;
        settings.check_hashes = false;  // lets a test replace a tile's bytes after loading
        backend_ = std::make_shared<test::MockBackendClient>(settings);
        auto collection = test::make_test_collection(kId, true);
        shape_record(*collection->metadata);
        backend_->put_collection(collection);
    }

    void TearDown() override {
        if (assembler_) {
            assembler_->request_stop();
            assembler_->join();
            assembler_.reset();
        }
        backend_.reset();
        Config::release_instance();
        ::unsetenv("TELMORA_SHARE");
    }

    // Every tile of both settings, placed from origin2 in the second setting.
    void put_all_tiles(double origin2 = 200.0) {
        for (std::int64_t ci = 0; ci < 2; ++ci) {
            for (std::int64_t ti = 0; ti < 4; ++ti) {
                for (std::int64_t fi = 0; fi < 3; ++fi) backend_->put_iq_tile(kId, ti, fi, 0, ci, tile_bytes(ti, fi, 0, ci, 100.0));
            }
        }
        for (std::int64_t ti = 0; ti < 2; ++ti) {
            for (std::int64_t fi = 0; fi < 3; ++fi) backend_->put_iq_tile(kId, ti, fi, 1, 0, tile_bytes(ti, fi, 1, 0, origin2));
        }
    }

    // A new backend holding every tile, changed by `tiles`, and a new assembler over it.
    void restart_with(const std::function<void(test::MockBackendClient&)>& tiles) {
        TearDown();
        SetUp();
        put_all_tiles();
        tiles(*backend_);
        start();
    }

    void start() {
        backend_->query_tmcs();
        backend_->join_listing_worker();
        ASSERT_TRUE(backend_->load_collection(std::make_shared<CollectionROI>(kId, PortalBounds())));
        backend_->join_load_collection_worker();
        assembler_ = std::make_unique<IQAssembler>(backend_, kId, "test");
    }

    std::int32_t assemble(const PortalBounds& bounds) {
        assembler_->request_assemble_bounds(bounds);
        EXPECT_TRUE(test::wait_until([&] { return assembler_->state() != IQAssembler::kAssembling; }))
            << "the assembly of " << bounds.to_string() << " did not end";
        return assembler_->state();
    }

    test::TempDir share_;
    std::shared_ptr<test::MockBackendClient> backend_;
    std::unique_ptr<IQAssembler> assembler_;
};

}  // namespace

void PrintTo(const IQRegion& region, std::ostream* os) { *os << region.to_string(); }

namespace {

PortalBounds area(double t0, double t1, double f0, double f1) { return PortalBounds(t0, t1, f0, f1, 0, 0); }

TEST_F(IQAssemblerTest, RegionsNameTheTilesEachChannelOfEachSettingContributes) {
    put_all_tiles();
    start();
    struct Case {
        const char* name;
        PortalBounds bounds;
        std::vector<IQRegion> expected;
    };
    const std::vector<Case> cases = {
        {"inside one channel", area(101, 109, 1010, 1050), {IQRegion{0, 1, 0, 1, 0, 0}}},
        // A band reaching a channel's upper edge names the tile beyond it as well.
        {"across two channels", area(101, 102, 1100, 1130), {IQRegion{0, 0, 2, 3, 0, 0}, IQRegion{0, 0, 0, 0, 0, 1}}},
        {"starting before the setting", area(90, 105, 1000, 1010), {IQRegion{0, 0, 0, 0, 0, 0}}},
        // The first setting lasts exactly four tiles: ti 4 names one beyond the last stored.
        {"across both settings",
         area(120, 205, 1000, 5010),
         {IQRegion{2, 4, 0, 3, 0, 0}, IQRegion{2, 4, 0, 3, 0, 1}, IQRegion{0, 0, 0, 0, 1, 0}}},
        {"between the channels of no setting", area(101, 109, 3000, 3100), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(assembler_->regions_for(c.bounds), c.expected) << c.name;
    }
}

TEST_F(IQAssemblerTest, TilesAreFetchedRowByRowAndLandInThePlane) {
    put_all_tiles();
    start();
    test::ScopedLogCapture log("IQAssembler_test", spdlog::level::debug);
    ASSERT_EQ(assemble(area(100, 115, 1000, 1100)), IQAssembler::kDone);
    const std::string text = log.text();
    std::vector<std::size_t> positions;
    for (const char* key : {"ti(0) fi(0)", "ti(0) fi(1)", "ti(0) fi(2)", "ti(1) fi(0)", "ti(1) fi(1)", "ti(1) fi(2)"}) {
        positions.push_back(text.find(std::string("Found metadatum for index ") + key));
        ASSERT_NE(positions.back(), std::string::npos) << key << "\n" << text;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    EXPECT_EQ(assembler_->last_assembly().written, 6);
    EXPECT_EQ(assembler_->last_assembly().missing, 0);

    ExtractedIQ out;
    assembler_->extract_iq(area(100, 115, 1000, 1100), out, 1000);
    EXPECT_TRUE(out.ready);
    EXPECT_EQ(assembler_->extraction_state(), IQAssembler::kExtractionDone);
}

TEST_F(IQAssemblerTest, RequestsAreAnsweredByStateAndFetches) {
    struct Case {
        const char* name;
        std::function<void(test::MockBackendClient&)> tiles;
        std::vector<PortalBounds> requests;  // all but the last settle first
        std::int32_t state;
        std::int64_t written;
        int reads_of_last;  // tile reads made by the last request (the first one of a
                            // channel also reads its first tile for the time origin)
    };
    const std::vector<Case> cases = {
        {"a plain request", [](auto&) {}, {area(100, 107, 1000, 1030)}, IQAssembler::kDone, 1, 2},
        {"a request inside the assembled one",
         [](auto&) {},
         {area(100, 115, 1000, 1100), area(101, 102, 1010, 1020)},
         IQAssembler::kDone,
         6,
         0},
        {"no region", [](auto&) {}, {area(100, 107, 3000, 3100)}, IQAssembler::kFailed, 0, 0},
        // Its gap would be silence in the samples: no plane is made of the others.
        {"a tile that names another place fails the assembly",
         [](test::MockBackendClient& b) { b.put_iq_tile(kId, 0, 1, 0, 0, tile_bytes(3, 1, 0, 0, 100.0)); },
         {area(100, 107, 1000, 1070)},
         IQAssembler::kFailed,
         1,
         3},
        {"only unreadable tiles: nothing written",
         [](test::MockBackendClient& b) { b.put_iq_tile(kId, 0, 0, 0, 0, {1, 2, 3}); },
         {area(100, 107, 1000, 1030)},
         IQAssembler::kFailed,
         0,
         2},
        // A failed assembly answers no later request: its tiles are read again.
        {"a request inside one with a damaged tile",
         [](test::MockBackendClient& b) { b.put_iq_tile(kId, 1, 1, 0, 0, {1, 2, 3}); },
         {area(100, 115, 1000, 1100), area(101, 102, 1010, 1020)},
         IQAssembler::kDone,
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart_with(c.tiles);
        for (std::size_t i = 0; i + 1 < c.requests.size(); ++i) assemble(c.requests[i]);
        const int reads = backend_->iq_reads();
        EXPECT_EQ(assemble(c.requests.back()), c.state);
        EXPECT_EQ(backend_->iq_reads() - reads, c.reads_of_last);
        if (c.reads_of_last != 0) EXPECT_EQ(assembler_->last_assembly().written, c.written);
    }
}

TEST_F(IQAssemblerTest, AMismatchedTileIsLoggedWithItsOwnIndexFirst) {
    put_all_tiles();
    backend_->put_iq_tile(kId, 0, 1, 0, 0, tile_bytes(3, 1, 0, 0, 100.0));
    start();
    test::ScopedLogCapture log("IQAssembler_test", spdlog::level::debug);
    ASSERT_EQ(assemble(area(100, 107, 1000, 1070)), IQAssembler::kFailed);
    EXPECT_TRUE(log.contains("assemble_plane: MISMATCH! 3,0 != 1,1")) << log.text();
    EXPECT_EQ(assembler_->last_assembly().damaged, 1);
    EXPECT_EQ(assembler_->last_assembly().missing, 0);
}

// A tile the index lacks is a gap of the recording; one it has whose bytes cannot be used
// is damage, counted once even when it is also the tile the time origin is read from, and
// fails the assembly.
TEST_F(IQAssemblerTest, TilesTheIndexLacksAndDamagedTilesAreCountedApart) {
    struct Case {
        const char* name;
        std::function<void(test::MockBackendClient&)> tiles;
        PortalBounds bounds;
        std::int32_t state;
        IQAssembler::AssemblyCounts counts;  // regions, written, missing, damaged
    };
    const std::vector<Case> cases = {
        {"all stored", [](auto&) {}, area(100, 115, 1000, 1100), IQAssembler::kDone, {1, 6, 0, 0}},
        {"one unreadable", [](test::MockBackendClient& b) { b.put_iq_tile(kId, 1, 1, 0, 0, {1, 2, 3}); },
         area(100, 115, 1000, 1100), IQAssembler::kFailed, {1, 5, 0, 1}},
        // The backend hands back no bytes for a tile its index has (a read or hash failure):
        // damaged, not missing, or the gap would pass unseen.
        {"one read back empty", [](test::MockBackendClient& b) { b.put_iq_tile(kId, 1, 1, 0, 0, {}); },
         area(100, 115, 1000, 1100), IQAssembler::kFailed, {1, 5, 0, 1}},
        {"the origin tile unreadable", [](test::MockBackendClient& b) { b.put_iq_tile(kId, 0, 0, 0, 0, {1, 2, 3}); },
         area(100, 115, 1000, 1100), IQAssembler::kFailed, {1, 5, 0, 1}},
        // The channel's regions would be placed from the setting's start instead.
        {"the origin tile outside the region unreadable",
         [](test::MockBackendClient& b) { b.put_iq_tile(kId, 0, 0, 0, 0, {1, 2, 3}); }, area(108, 115, 1000, 1030),
         IQAssembler::kFailed, {1, 1, 0, 1}},
        // The first setting lasts four tiles: ti 4 is named but never stored.
        {"one beyond the stored tiles", [](auto&) {}, area(120, 133, 1000, 1030), IQAssembler::kDone, {1, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart_with(c.tiles);
        EXPECT_EQ(assemble(c.bounds), c.state);
        const IQAssembler::AssemblyCounts counts = assembler_->last_assembly();
        EXPECT_EQ(counts.regions, c.counts.regions);
        EXPECT_EQ(counts.written, c.counts.written);
        EXPECT_EQ(counts.missing, c.counts.missing);
        EXPECT_EQ(counts.damaged, c.counts.damaged);
    }
}

// The raw-data popup shows an assembly's progress: every tile of its regions counts once it
// was looked at, read or not; a request the assembled plane already holds has nothing to do.
TEST_F(IQAssemblerTest, ProgressCountsTheTilesOfTheRegionsLookedAt) {
    const struct {
        const char* name;
        std::optional<PortalBounds> before;  // assembled first
        PortalBounds bounds;
        std::int64_t tiles;
    } cases[] = {
        {"two rows of three", std::nullopt, area(100, 115, 1000, 1100), 6},
        {"inside the assembled plane", area(100, 115, 1000, 1100), area(101, 102, 1010, 1020), 0},
        {"one of them beyond the stored tiles", std::nullopt, area(120, 133, 1000, 1030), 3},
        {"across two channels", std::nullopt, area(101, 102, 1100, 1130), 3},
        {"no channel there", std::nullopt, area(101, 109, 3000, 3100), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_with([](auto&) {});
        EXPECT_EQ(assembler_->progress().total, 0);
        if (c.before) ASSERT_EQ(assemble(*c.before), IQAssembler::kDone);
        assemble(c.bounds);
        const IQAssembler::Progress progress = assembler_->progress();
        EXPECT_EQ(progress.total, c.tiles);
        EXPECT_EQ(progress.done, c.tiles);
    }
}

TEST_F(IQAssemblerTest, AFailedAssemblyIsRetriedWhenAskedAgain) {
    put_all_tiles();
    backend_->put_iq_tile(kId, 0, 0, 0, 0, {1, 2, 3});
    start();
    const PortalBounds bounds = area(100, 107, 1000, 1030);
    ASSERT_EQ(assemble(bounds), IQAssembler::kFailed);
    ExtractedIQ out;
    assembler_->extract_iq(bounds, out, 0);
    EXPECT_FALSE(out.ready);

    backend_->put_iq_tile(kId, 0, 0, 0, 0, tile_bytes(0, 0, 0, 0, 100.0));
    const int reads = backend_->iq_reads();
    ASSERT_EQ(assemble(bounds), IQAssembler::kDone);
    EXPECT_GT(backend_->iq_reads(), reads);
    assembler_->extract_iq(bounds, out, 1000);
    EXPECT_TRUE(out.ready);
}

TEST_F(IQAssemblerTest, RegionsFollowTheTimeOriginTheTilesStore) {
    // The second setting's tiles count their time from 202 s, not from its start at 200 s.
    put_all_tiles(202.0);
    start();
    const PortalBounds bounds = area(209, 212, 5000, 5030);
    EXPECT_EQ(assembler_->regions_for(bounds), (std::vector<IQRegion>{IQRegion{1, 1, 0, 0, 1, 0}}));
    ASSERT_EQ(assemble(bounds), IQAssembler::kDone);
    EXPECT_EQ(assembler_->last_assembly().written, 2);
    const std::vector<IQRegion> learned = assembler_->regions_for(bounds);
    ASSERT_EQ(learned, (std::vector<IQRegion>{IQRegion{0, 1, 0, 0, 1, 0}}));
    EXPECT_DOUBLE_EQ(learned[0].time_origin, 202.0);

    ExtractedIQ out;
    assembler_->extract_iq(bounds, out, 1000);
    ASSERT_TRUE(out.ready);
    EXPECT_EQ(out.channels[0].size(), 90u);  // 3 s x 30 Hz
}

TEST_F(IQAssemblerTest, StopReleasesAWorkerWaitingForAFreePlane) {
    put_all_tiles();
    start();
    ASSERT_EQ(assemble(area(100, 107, 1000, 1030)), IQAssembler::kDone);
    // Nobody took the committed plane, so the next assembly waits for one.
    assembler_->request_assemble_bounds(area(200, 207, 5000, 5030));
    ASSERT_TRUE(test::wait_until([&] { return assembler_->waiting_for_free_plane(); },
                                 [&] { return "state " + std::to_string(assembler_->state()); }));
    EXPECT_EQ(assembler_->state(), IQAssembler::kAssembling);
    assembler_->request_stop();
    assembler_->join();
    EXPECT_EQ(assembler_->state(), IQAssembler::kFailed);
}

TEST_F(IQAssemblerTest, MemoryEstimateCountsTheFetchedTiles) {
    put_all_tiles();
    start();
    // 8 x 8 pixels a tile: two planes of samples and mask (2 x 17 bytes a pixel) and the
    // extraction's two copies (2 x 16), plus 3.5 copies of the stereo float audio at 48 kHz
    // the region plays for (audible range 20-10000 Hz). The tile-factor estimate
    // (48000 / 9980 x 3.5 + 2.25) x 64 x 16 x 5 bytes a tile is far larger here.
    const auto expected_gb = [](double tiles, double seconds, double hz) {
        const double audio_seconds = seconds * hz / 9980.0;
        return (tiles * 64 * 66 + audio_seconds * 48000 * 2 * 4 * 3.5) / 1073741824.0;
    };
    struct Case {
        const char* name;
        PortalBounds bounds;
        double expected_gb;
    };
    const std::vector<Case> cases = {
        {"one tile", area(100, 107, 1000, 1030), expected_gb(1, 7, 30)},
        {"two by three tiles", area(100, 115, 1000, 1100), expected_gb(6, 15, 100)},
        {"two channels", area(101, 102, 1100, 1130), expected_gb(3, 1, 30)},
        {"zero width", area(100, 100, 1000, 1030), 0.0},
        {"no region", area(100, 107, 3000, 3100), 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(assembler_->get_memory_required(c.bounds), c.expected_gb, 1e-15) << c.name;
    }
    EXPECT_TRUE(assembler_->enough_memory(area(100, 107, 1000, 1030)));
}

TEST_F(IQAssemblerTest, RefusesARecordTheTileAssemblerWouldRefuse) {
    struct Case {
        const char* name;
        std::function<void(TMCMetadata&)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"0 x 8 tiles", [](TMCMetadata& r) { r.tileSize = TileSize{0, 8}; },
         "invalid collection record: tile size 0x8 outside 1..4096"},
        {"no grid", [](TMCMetadata& r) { r.gridHz = 0.0; }, "invalid collection record: grid 0 Hz x "},
        {"time up to 1e308", [](TMCMetadata& r) { r.bounds.time.max = 1e308; },
         "invalid collection record: time bounds "},
        {"setting time up to 1e308", [](TMCMetadata& r) { r.frontEndSettings.at(0).timeSec.max = 1e308; },
         "invalid collection record: front-end setting 0 time "},
        {"channel of NaN", [](TMCMetadata& r) { r.frontEndSettings.at(0).channelsHz.at(0).min = NAN; },
         "invalid collection record: front-end setting 0 channel 0 nan.."},
        {"300 channels", [](TMCMetadata& r) { r.frontEndSettings.at(0).channelsHz.resize(300, Range{1.0, 2.0}); },
         "invalid collection record: front-end setting 0 has 300 channels"},
    };
    backend_->query_tmcs();
    backend_->join_listing_worker();
    ASSERT_TRUE(backend_->load_collection(std::make_shared<CollectionROI>(kId, PortalBounds())));
    backend_->join_load_collection_worker();
    const TMCMetadata original = *backend_->get_loaded_collection(kId)->metadata;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spoiled = std::make_shared<TMCMetadata>(original);
        c.spoil(*spoiled);
        backend_->get_loaded_collection(kId)->metadata = spoiled;
        try {
            IQAssembler assembler(backend_, kId, "odd");
            ADD_FAILURE() << "the record was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
        }
    }
    // The record as made is accepted.
    backend_->get_loaded_collection(kId)->metadata = std::make_shared<TMCMetadata>(original);
    EXPECT_NO_THROW(IQAssembler(backend_, kId, "fine"));
}

TEST_F(IQAssemblerTest, AudioLongerThanAMinuteIsRefused) {
    put_all_tiles();
    start();
    struct Case {
        PortalBounds bounds;
        bool accepted;
    };
    // Audible range 20-10000 Hz: 10 s of 59880 Hz play for exactly 60 s.
    const std::vector<Case> cases = {
        {area(0, 10, 0, 59880), false},
        {area(0, 10, 0, 59000), true},
        {area(0, 1, 0, 9980), true},
        {area(0, 100, 0, 9980), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(assembler_->short_enough(c.bounds), c.accepted) << c.bounds.to_string();
    }
}

}  // namespace
}  // namespace telmora
