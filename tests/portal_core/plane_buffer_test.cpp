/*
 * Checks how spectrogram tiles are decoded into a plane and how finished planes pass from a
 * producer to a consumer. The producer takes an in-progress plane, locks it for writing and
 * commits it; the consumer's next get_active_plane makes it the active one and frees a plane for
 * the producer, which otherwise waits until that happens or until it is aborted. Decoding needs
 * set_slice first, which sizes the matrices for a tile range, and then set_tms_data once per tile.
 * The tests of TileIndexRange cover the arithmetic that places such a range in seconds and hertz.
 */
#include "client/portal/plane_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "client/portal/tile_index_range.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

// The sides differ, so exchanging width and height changes the sizes and positions checked below.
constexpr TileSize kTile{8, 4};  // 8 pixels along frequency, 4 along time

class PlaneBufferTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }
};

// Fixes the numbers behind the names: -1 to 3 are known, and values on either side, such as -2 and
// 7, give UNKNOWN instead of failing.
TEST(PlaneStateName, NamesEveryStateAndUnknownValues) {
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {-1, "NOT_READY"}, {0, "ACTIVE"}, {1, "FREE"}, {2, "IN_PROGRESS"}, {3, "COMPLETE"}, {7, "UNKNOWN"}, {-2, "UNKNOWN"}};
    for (const auto& [value, name] : cases) EXPECT_EQ(plane_state_name(value), name) << value;
}

struct RangeCase {
    const char* name;
    // Filled in the order first and last time index, first and last frequency index, time zoom,
    // frequency zoom.
    TileIndexRange range;
    double grid_sec;
    double grid_hz;
    double time_min, time_max, freq_min, freq_max;
};

class TileIndexRangeSpan : public testing::TestWithParam<RangeCase> {};

// An index covers grid * 2^zoom units and the last index is included, so the upper end uses index
// + 1. For times 2-3 at zoom 1 on a 10 s grid: 2 * 2 * 10 = 40 s to (3 + 1) * 2 * 10 = 80 s. For
// frequencies 5-6 at zoom 3 on 2.5 Hz: 5 * 8 * 2.5 = 100 Hz to 7 * 8 * 2.5 = 140 Hz.
TEST_P(TileIndexRangeSpan, ShiftsIndicesByZoom) {
    const RangeCase& c = GetParam();
    EXPECT_DOUBLE_EQ(c.range.time_min(c.grid_sec), c.time_min);
    EXPECT_DOUBLE_EQ(c.range.time_max(c.grid_sec), c.time_max);
    EXPECT_DOUBLE_EQ(c.range.freq_min(c.grid_hz), c.freq_min);
    EXPECT_DOUBLE_EQ(c.range.freq_max(c.grid_hz), c.freq_max);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileIndexRangeSpan,
    testing::Values(RangeCase{"TimeZoomOne", {2, 3, 0, 0, 1, 0}, 10.0, 100.0, 40.0, 80.0, 0.0, 100.0},
                    RangeCase{"FrequencyZoomThree", {0, 0, 5, 6, 0, 3}, 1.0, 2.5, 0.0, 1.0, 100.0, 140.0},
                    RangeCase{"LargeIndices", {170964180, 170964181, 0, 0, 0, 0}, 10.0, 1.0, 1709641800.0, 1709641820.0,
                              0.0, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TileIndexRange, ContainsLooksAtTimeAndFrequencyOnly) {
    const TileIndexRange range{2, 3, 0, 0, 1, 0};  // 40..80 s, 0..100 Hz
    struct Case {
        PortalBounds bounds;
        bool inside;
    };
    // Each refused case crosses exactly one of the four edges, so a missing comparison fails its
    // own case.
    const Case cases[] = {
        {{40, 80, 0, 100, -1e9, 1e9}, true},  // ends included, power ignored
        {{39.9, 60, 10, 20, 0, 1}, false},
        {{50, 80.1, 10, 20, 0, 1}, false},
        {{50, 60, -1, 20, 0, 1}, false},
        {{50, 60, 10, 100.5, 0, 1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(range.contains(c.bounds, 10.0, 100.0), c.inside) << c.bounds.to_string();
    // The text puts frequency first, although the initialiser starts with time.
    EXPECT_EQ(range.to_string(), "Freq: 0-0 @ 0. Time: 2-3 @ 1");
}

TEST_F(PlaneBufferTest, HandsOverCommittedPlanesInTurn) {
    PlaneBuffer buffer(kTile, "handover");
    EXPECT_EQ(buffer.get_active_plane(), nullptr);

    auto first = buffer.get_in_progress_plane();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_state(), PlaneState::IN_PROGRESS);
    // No unlock_content follows this lock: once committed and made active, the same plane can be
    // locked for reading further down.
    ASSERT_NE(first->lock_and_get_mutable_content(), nullptr);
    buffer.commit_in_progress_plane(PlaneState::COMPLETE);
    EXPECT_EQ(first->get_state(), PlaneState::COMPLETE);

    auto shown = buffer.get_active_plane();
    EXPECT_EQ(shown, first);
    EXPECT_EQ(shown->get_state(), PlaneState::ACTIVE);
    EXPECT_EQ(buffer.get_active_plane(), first);  // stays until a newer one is committed

    auto second = buffer.get_in_progress_plane();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->get_state(), PlaneState::IN_PROGRESS);
    // The consumer may read the active plane while the producer fills the other.
    ASSERT_NE(shown->lock_and_get_immutable_content(), nullptr);
    // A plane in progress gives null to a reader. Nothing was locked, so only the active plane is
    // unlocked afterwards.
    EXPECT_EQ(second->lock_and_get_immutable_content(), nullptr);
    shown->unlock_content();
}

TEST_F(PlaneBufferTest, IllegalChangesAreRefused) {
    PlaneBuffer buffer(kTile, "illegal");
    auto plane = buffer.get_in_progress_plane();
    // The capture has to exist before set_state runs. A buffer's first in-progress plane logs
    // under the buffer's name with the suffix B.
    test::ScopedLogCapture log("Plane_illegal-B");
    // A refused change does not throw: it is logged and the state stays as it was.
    plane->set_state(PlaneState::FREE);
    EXPECT_EQ(plane->get_state(), PlaneState::IN_PROGRESS);
    EXPECT_TRUE(log.contains("set_state: Can't set state to FREE from IN_PROGRESS")) << log.text();
    EXPECT_EQ(plane->lock_and_get_immutable_content(), nullptr);
}

TEST_F(PlaneBufferTest, ASecondCommitWaitsUntilTheFirstIsTaken) {
    PlaneBuffer buffer(kTile, "waits");
    auto first = buffer.get_in_progress_plane();
    first->lock_and_get_mutable_content();
    buffer.commit_in_progress_plane();

    std::atomic<bool> returned{false};
    // The future is declared after everything the lambda captures, so it is destroyed first, and
    // its destructor joins the thread while those objects still exist.
    auto producer = std::async(std::launch::async, [&] {
        auto plane = buffer.get_in_progress_plane();
        returned = true;
        return plane;
    });
    // Without this wait, returned could be false merely because the thread had not started yet.
    EXPECT_TRUE(test::wait_until([&] { return buffer.producer_waiting(); }));
    EXPECT_FALSE(returned.load()) << "the producer must wait for the consumer";
    // Taking the first plane is what releases the producer; without it the producer.get() below
    // would block.
    EXPECT_EQ(buffer.get_active_plane(), first);
    auto second = producer.get();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->get_state(), PlaneState::IN_PROGRESS);
}

TEST_F(PlaneBufferTest, AbortEndsAWaitingProducer) {
    PlaneBuffer buffer(kTile, "abort");
    buffer.get_in_progress_plane()->lock_and_get_mutable_content();
    buffer.commit_in_progress_plane();
    auto producer = std::async(std::launch::async, [&] { return buffer.get_in_progress_plane(); });
    EXPECT_TRUE(test::wait_until([&] { return buffer.producer_waiting(); }));
    // Called only once the producer is known to wait, so this tests waking it; an abort that comes
    // early is the next test's subject.
    buffer.abort_in_progress_plane();
    EXPECT_EQ(producer.get(), nullptr);
    // The flag was consumed: the consumer's hand-over frees a plane for the next call.
    buffer.get_active_plane();
    // A flag left over from the abort could not be told from a full buffer here: both would keep a
    // plane from being returned.
    EXPECT_NE(buffer.get_in_progress_plane(), nullptr);
}

TEST_F(PlaneBufferTest, AbortWithNobodyWaitingStaysForTheNextWait) {
    PlaneBuffer buffer(kTile, "abort-later");
    buffer.abort_in_progress_plane();
    auto plane = buffer.get_in_progress_plane();  // free at once: taken despite the flag
    ASSERT_NE(plane, nullptr);
    plane->lock_and_get_mutable_content();
    buffer.commit_in_progress_plane();
    // Runs on the test's own thread with no consumer, so a lost flag would show as a hang and not
    // as a failed expectation.
    EXPECT_EQ(buffer.get_in_progress_plane(), nullptr);  // has to wait, then sees the flag
}

// One stored tile whose power plane holds `power` and whose mask holds `mask`.
std::vector<std::uint8_t> tile_bytes(std::int64_t ti, std::int64_t fi, const cv::Mat& power, const cv::Mat& mask,
                                     float scale, float offset) {
    // The content below stores only pointers to these two vectors, so they must live until the
    // tile is finished.
    const std::vector<std::uint8_t> power_png = encode_png(power);
    const std::vector<std::uint8_t> mask_png = encode_png(mask);
    SpectrogramTileContent content;
    content.ti = ti;
    content.fi = fi;
    content.scale = scale;
    content.offset = offset;
    content.peakPng = &power_png;
    content.maskPng = &mask_png;
    flatbuffers::FlatBufferBuilder builder;
    finish_spectrogram_tile(builder, content);
    // Copied out because the builder frees its buffer when the function returns.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The result points into bytes, which must outlive it. A temporary passed within a single call
// expression lasts long enough.
const fb::SpectrogramTile& as_tile(const std::vector<std::uint8_t>& bytes) {
    const fb::SpectrogramTile* tile = verified_spectrogram_tile(bytes.data(), bytes.size());
    if (tile == nullptr) throw std::runtime_error("test tile does not verify");
    return *tile;
}

TEST_F(PlaneBufferTest, TilesLandInTheirRectangleInDecibels) {
    PlaneContent content(kTile, "decode");
    // Time runs down the rows and frequency along the columns: 2 * 8 = 16 pixels wide, 2 * 4 = 8
    // high.
    content.set_slice({10, 11, 20, 21, 0, 0});  // 2 x 2 tiles
    ASSERT_EQ(content.spectrum.size(), cv::Size(16, 8));
    cv::Mat power(kTile.height, kTile.width, CV_8UC1, cv::Scalar(100));
    // A stored value becomes (value - offset) / scale: (110 - 100) / 10 = 1 dB.
    power.at<std::uint8_t>(0, 0) = 110;  // offset + scale gives 1 dB
    const cv::Mat mask(kTile.height, kTile.width, CV_8UC1, cv::Scalar(200));
    const auto bytes = tile_bytes(11, 20, power, mask, 10.0f, 100.0f);
    content.set_tms_data(as_tile(bytes));

    // Tile (ti 11, fi 20): second tile row, first tile column.
    EXPECT_NEAR(content.spectrum.at<float>(4, 0), 1.0f, 1e-5);
    EXPECT_NEAR(content.spectrum.at<float>(5, 3), 0.0f, 1e-5);  // a pixel equal to the offset is 0 dB
    EXPECT_EQ(content.mask.at<std::uint8_t>(7, 7), 200);
    // These two pixels lie just above and just right of the tile, where a write one pixel too far
    // would land.
    EXPECT_EQ(content.mask.at<std::uint8_t>(3, 7), 0);  // no tile there
    EXPECT_EQ(content.mask.at<std::uint8_t>(4, 8), 0);
}

struct BadTileCase {
    const char* name;
    cv::Size power_size;
    cv::Size mask_size;
    float scale;
    std::int64_t ti;
    std::string error;
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class BadTiles : public PlaneBufferTest, public testing::WithParamInterface<BadTileCase> {};

TEST_P(BadTiles, AreRefusedWithoutWritingAnything) {
    const BadTileCase& c = GetParam();
    PlaneContent content(kTile, "bad");
    content.set_slice({0, 0, 0, 0, 0, 0});
    // A marker that decoding cannot produce here: the stored 50 would become a positive power.
    content.spectrum.setTo(cv::Scalar(-7.0f));
    const cv::Mat power(c.power_size, CV_8UC1, cv::Scalar(50));
    const cv::Mat mask(c.mask_size, CV_8UC1, cv::Scalar(255));
    const auto bytes = tile_bytes(c.ti, 0, power, mask, c.scale, 0.0f);
    try {
        // as_tile throws the same exception type, but its different message would fail the
        // comparison below.
        content.set_tms_data(as_tile(bytes));
        FAIL() << "expected " << c.error;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
    }
    // set_slice cleared the mask, so any non-zero pixel would come from the refused tile.
    EXPECT_EQ(cv::countNonZero(content.mask), 0);
    // Just the two cases with a wrong power size check the marker; the others rely on the mask
    // staying empty.
    if (c.power_size != cv::Size(kTile.width, kTile.height)) {
        EXPECT_EQ(content.spectrum.at<float>(0, 0), -7.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTiles,
    testing::Values(
        BadTileCase{"ShortSpectrum", {8, 3}, {8, 4}, 1.0f, 0,
                    "PlaneContent::set_tms_data: Decoded spectrum has wrong height: 3 != 4"},
        BadTileCase{"NarrowSpectrum", {7, 4}, {8, 4}, 1.0f, 0,
                    "PlaneContent::set_tms_data: Decoded spectrum has wrong width: 7 != 8"},
        BadTileCase{"TallMask", {8, 4}, {8, 5}, 1.0f, 0,
                    "PlaneContent::set_tms_data: Decoded mask has wrong height: 5 != 4"},
        BadTileCase{"ZeroScale", {8, 4}, {8, 4}, 0.0f, 0,
                    "PlaneContent::set_tms_data: tile has no usable power mapping: scale 0 offset 0"},
        BadTileCase{"OutsideTheRange", {8, 4}, {8, 4}, 1.0f, 3,
                    "PlaneContent::set_tms_data: tile ti(3) fi(0) lies outside the plane Freq: 0-0 @ 0. Time: 0-0 @ 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaneBufferTest, AReusedPlaneShowsNothingWhereNoTileCame) {
    PlaneContent content(kTile, "reuse");
    const cv::Mat power(kTile.height, kTile.width, CV_8UC1, cv::Scalar(50));
    const cv::Mat mask(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255));
    content.set_slice({0, 0, 0, 1, 0, 0});
    content.set_tms_data(as_tile(tile_bytes(0, 0, power, mask, 1.0f, 0.0f)));
    content.set_tms_data(as_tile(tile_bytes(0, 1, power, mask, 1.0f, 0.0f)));
    ASSERT_EQ(cv::countNonZero(content.mask), 2 * kTile.width * kTile.height);

    // The mask must be cleared even though nothing is reallocated. Only frequency tile 1 is sent
    // again, so columns 0-7 must be empty and columns 8-15 hold all 32 pixels.
    content.set_slice({0, 0, 0, 1, 0, 0});  // same size: the matrices are reused
    content.set_tms_data(as_tile(tile_bytes(0, 1, power, mask, 1.0f, 0.0f)));
    EXPECT_EQ(cv::countNonZero(content.mask(cv::Rect(0, 0, kTile.width, kTile.height))), 0);
    EXPECT_EQ(cv::countNonZero(content.mask(cv::Rect(kTile.width, 0, kTile.width, kTile.height))),
              kTile.width * kTile.height);
}

}  // namespace
}  // namespace telmora
