/*
 * Checks how IQ tiles become complex samples in a plane, and how planes pass between threads.
 * set_slices comes first: it validates the regions against the collection's metadata, allocates
 * samples and masks for each and derives the bounding box. set_iq_data then decodes a tile into
 * its place within a region. IQPlaneBuffer hands the finished planes from a producer to a
 * consumer, and its blocking calls are tested with a second thread.
 */
#include "client/portal/iq_plane_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>
#include <string>
#include <vector>

#include "common/storage/iq_tile_table.h"
#include "common/storage/tile_image.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

// 16 frequency columns by 8 time rows.
constexpr TileSize kTile{16, 8};

// Two front-end settings; the second has two channels with lower edges 5000 and 9000 Hz.
TMCMetadata two_settings() {
    TMCMetadata record(std::vector<IQFile>{IQFile("a.raw", std::string(32, '0'))}, true, false, false, 0, 1024, 0, kTile,
                       100.0, 2.0);
    // Each tile spans 100 Hz and 2 s, counted from its channel's lower edge and its setting's
    // start time. Time tile 3 of the second setting therefore starts at 50 + 3 * 2 = 56 s.
    record.frontEndSettings = {FrontEndSetting{Range{10.0, 20.0}, Range{1000.0, 2000.0}, {Range{1000.0, 2000.0}}},
                               FrontEndSetting{Range{50.0, 80.0}, Range{5000.0, 10000.0},
                                               {Range{5000.0, 6000.0}, Range{9000.0, 10000.0}}}};
    return record;
}

std::vector<std::uint8_t> iq_tile_bytes(std::int64_t ti, std::int64_t fi, const cv::Mat& image, const cv::Mat& mask,
                                        float scale, float offset) {
    const auto image_png = encode_png(image);
    const auto mask_png = encode_png(mask);
    IQTileContent content;
    content.ti = ti;
    content.fi = fi;
    content.scale = scale;
    content.offset = offset;
    // The content only points at the encoded images, so both vectors must live until
    // finish_iq_tile has run.
    content.iqPng = &image_png;
    content.maskPng = &mask_png;
    flatbuffers::FlatBufferBuilder builder;
    finish_iq_tile(builder, content);
    // Copied out because the builder frees its buffer when this function returns.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

class IQPlaneTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }
};

TEST_F(IQPlaneTest, RegionsSpanTheirChannelsAndBoundTheBox) {
    const TMCMetadata record = two_settings();
    IQPlaneContent content(kTile, "box");
    // The fields are first and last time tile, first and last frequency tile, setting, channel.
    // region_data is indexed by region, then by polarisation.
    content.set_slices({IQRegion{0, 1, 2, 2, 0, 0}, IQRegion{3, 3, 0, 1, 1, 1}}, record);
    ASSERT_EQ(content.region_data.size(), 2u);
    EXPECT_EQ(content.region_data[0][0].size(), cv::Size(16, 16));  // 1 x 2 tiles
    EXPECT_EQ(content.region_data[1][1].size(), cv::Size(32, 8));   // 2 x 1 tiles
    EXPECT_EQ(content.region_data[1][1].type(), CV_32FC2);
    EXPECT_EQ(content.region_masks[1].size(), cv::Size(32, 8));
    // Region 0: 1200..1300 Hz, 10..14 s; region 1: 9000..9200 Hz, 56..58 s.
    EXPECT_DOUBLE_EQ(content.freq_min, 1200.0);
    EXPECT_DOUBLE_EQ(content.freq_max, 9200.0);
    EXPECT_DOUBLE_EQ(content.time_min, 10.0);
    EXPECT_DOUBLE_EQ(content.time_max, 58.0);
    // The box's own edges count as inside, and so does the gap between the regions, such as 14..56
    // s, which neither of them covers.
    EXPECT_TRUE(content.contains(PortalBounds(10, 58, 1200, 9200, 0, 0)));
    EXPECT_FALSE(content.contains(PortalBounds(9, 20, 1300, 2000, 0, 0)));
    EXPECT_EQ(content.regions[1].to_string(), "Freq: 0-1 @ fes 1 channel 1. Time: 3-3");
}

TEST_F(IQPlaneTest, RefusesRegionsTheCollectionDoesNotHave) {
    const TMCMetadata record = two_settings();
    IQPlaneContent content(kTile, "refuse");
    // The second case names setting 2 where only 0 and 1 exist, the third names channel 1 of a
    // setting with a single channel. One content object serves all cases, so each refusal must
    // leave it without regions.
    const struct {
        std::vector<IQRegion> regions;
        std::string error;
    } cases[] = {
        {{}, "set_slices: slices is empty"},
        {{IQRegion{0, 0, 0, 0, 2, 0}}, "set_slices: region Freq: 0-0 @ fes 2 channel 0. Time: 0-0 is not in the collection"},
        {{IQRegion{0, 0, 0, 0, 0, 1}}, "set_slices: region Freq: 0-0 @ fes 0 channel 1. Time: 0-0 is not in the collection"},
    };
    for (const auto& c : cases) {
        try {
            content.set_slices(c.regions, record);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        EXPECT_TRUE(content.regions.empty());
    }
}

TEST_F(IQPlaneTest, SamplesComeBackFromMagnitudeAndPhase) {
    const TMCMetadata record = two_settings();
    IQPlaneContent content(kTile, "samples");
    // Only time tile 5 is delivered at first. It is the second of the region, so its samples begin
    // at row 8 and rows 0..7 stay zero.
    content.set_slices({IQRegion{4, 5, 0, 0, 1, 0}}, record);  // two tiles along time
    // Polarisation 0: magnitude byte 30 -> exp((30 - 10) / 20) = e, phase byte 0;
    // polarisation 1: magnitude byte 10 -> 1, phase byte 255 -> 2 pi.
    cv::Mat image(kTile.height, kTile.width, CV_8UC4, cv::Scalar(30, 10, 0, 255));
    // The channels are both magnitudes, then both phases. Here polarisation 0 gets magnitude
    // exp(0) = 1 and phase 64 * 2 pi / 255, about 1.577, slightly over a quarter turn because 255
    // and not 256 stands for the full circle.
    image.at<cv::Vec4b>(1, 2) = cv::Vec4b(10, 10, 64, 128);
    const cv::Mat mask(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255));
    const auto bytes = iq_tile_bytes(5, 0, image, mask, 20.0f, 10.0f);
    content.set_iq_data(*verified_iq_tile(bytes.data(), bytes.size()), 0);

    const cv::Vec2f p0 = content.region_data[0][0].at<cv::Vec2f>(kTile.height + 0, 0);
    EXPECT_NEAR(p0[0], std::numbers::e, 1e-5);
    EXPECT_NEAR(p0[1], 0.0, 1e-6);
    const cv::Vec2f p1 = content.region_data[0][1].at<cv::Vec2f>(kTile.height + 0, 0);
    EXPECT_NEAR(p1[0], 1.0, 1e-5);  // 2 pi: back on the real axis
    EXPECT_NEAR(p1[1], 0.0, 1e-5);
    const cv::Vec2f quarter = content.region_data[0][0].at<cv::Vec2f>(kTile.height + 1, 2);
    EXPECT_NEAR(std::atan2(quarter[1], quarter[0]), 64 * 2 * std::numbers::pi / 255, 1e-5);
    EXPECT_EQ(content.region_masks[0].at<std::uint8_t>(kTile.height + 3, 3), 255);
    // The first tile along time never came: no samples, no mask.
    EXPECT_EQ(cv::countNonZero(content.region_masks[0](cv::Rect(0, 0, kTile.width, kTile.height))), 0);
    EXPECT_EQ(content.region_data[0][0].at<cv::Vec2f>(0, 0), cv::Vec2f(0, 0));

    // Just the image is a row short; the mask fits and time tile 4 lies in the region, so the
    // height alone causes the refusal.
    const cv::Mat short_image(kTile.height - 1, kTile.width, CV_8UC4, cv::Scalar::all(0));
    const auto bad = iq_tile_bytes(4, 0, short_image, mask, 20.0f, 10.0f);
    try {
        content.set_iq_data(*verified_iq_tile(bad.data(), bad.size()), 0);
        ADD_FAILURE() << "a short image was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "IQPlaneContent::set_iq_data: Decoded spectrum has wrong height: 7 != 8");
    }
}

TEST_F(IQPlaneTest, ProducerUnlocksBeforeCommittingAndWaitsForTheConsumer) {
    IQPlaneBuffer buffer(kTile, "iq");
    auto plane = buffer.get_in_progress_plane();
    ASSERT_NE(plane, nullptr);
    ASSERT_NE(plane->lock_and_get_mutable_content(), nullptr);
    plane->unlock_content();
    buffer.commit_in_progress_plane();
    EXPECT_EQ(plane->get_state(), PlaneState::COMPLETE);

    // Asking for another plane can block until the consumer takes the complete one, so it runs on
    // its own thread; on this one, get_active_plane below might not be reached.
    auto producer = std::async(std::launch::async, [&] { return buffer.get_in_progress_plane(); });
    EXPECT_EQ(buffer.get_active_plane(), plane);
    auto next = producer.get();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, plane);

    next->lock_and_get_mutable_content();
    next->unlock_content();
    buffer.commit_in_progress_plane();
    // This time no consumer takes the plane, so the abort has to end the wait. The producer then
    // gets null and must check for it.
    auto aborted = std::async(std::launch::async, [&] { return buffer.get_in_progress_plane(); });
    buffer.abort_in_progress_plane();
    EXPECT_EQ(aborted.get(), nullptr);
}

}  // namespace
}  // namespace telmora
