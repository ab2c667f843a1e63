/*
 * Takes one AxesLayer through two configuration reloads, checking the tick dimensions it holds and
 * whether it draws. Each setting goes through the test share first and takes effect at the
 * following reload_config, whose file name plays no part. Drawing before the first reload must
 * leave the canvas blank.
 */
#include "client/overlays/axes_layer.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "common/config.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

cv::Mat draw(AxesLayer& layer) {
    cv::Mat canvas = cv::Mat::zeros(200, 300, CV_8UC4);
    layer.draw_spec(0, PortalBounds(1700000000.0, 1700000004.0, 1.4e9, 1.404e9, 0.0, 85.0), nullptr, canvas, nullptr);
    return canvas;
}

TEST(AxesLayer, FollowsTheConfiguredFontAndKeepsItWhenTheNextIsMissing) {
    test::TestShare share;
    ASSERT_TRUE(write_font_files(share.path()));
    AxesLayer layer;
    // countNonZero accepts one channel only, so reshape(1) lays the four channels side by side
    // without copying.
    EXPECT_EQ(cv::countNonZero(draw(layer).reshape(1)), 0) << "no axes before the first reload";

    share.configure([](ConfigStruct& config) { config.imgui.font_size = 17.9f; });
    layer.reload_config("ignored.yaml");
    const auto dims = layer.tick_dimens();
    ASSERT_TRUE(dims);
    // The fraction is cut off, not rounded: 17.9 gives 17.
    EXPECT_EQ(dims->fontHeight, 17);
    EXPECT_EQ(dims->color, cv::Scalar(255, 255, 255, 255));
    EXPECT_EQ(dims->axisFontPath, (share.path() / "Cousine-Regular.ttf").string());
    EXPECT_GT(cv::countNonZero(draw(layer).reshape(1)), 0);

    share.configure([](ConfigStruct& config) { config.imgui.font = "missing.ttf"; });
    test::ScopedLogCapture log("AxesLayer");
    layer.reload_config("ignored.yaml");
    EXPECT_EQ(layer.tick_dimens(), dims) << "the previous font stays";
    EXPECT_TRUE(log.contains("axisFontPath must exist!"));
    EXPECT_GT(cv::countNonZero(draw(layer).reshape(1)), 0);
}

}  // namespace
}  // namespace telmora
