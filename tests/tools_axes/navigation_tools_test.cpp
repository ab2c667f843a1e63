/*
 * Runs the zoom-in, zoom-out and pan tools on simulated drags and checks which bounds they propose
 * and whether they paint. A helper builds the mouse in a held or released state, and another
 * passes it to a tool with a blank canvas and output bounds preset to the current view. An output
 * still equal to that view therefore means no proposal. The last test checks that the zoom-in line
 * colours come from the configured colormap.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "client/overlays/pan_tool.h"
#include "client/overlays/zoom_in_tool.h"
#include "client/overlays/zoom_out_tool.h"
#include "client/portal/colormap_lut.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

const PortalBounds kView(0.0, 100.0, 1.0e9, 1.4e9, -20.0, 0.0);

enum class Phase { kHeld, kReleased };

// A drag in a view at origin (30, 40) of the given size, positions relative to the view.
std::unique_ptr<MouseState> drag(ImVec2 from, ImVec2 to, Phase phase, ImVec2 size = ImVec2(400, 200)) {
    auto mouse = std::make_unique<MouseState>();
    const ImVec2 origin(30, 40);
    mouse->set_view_origin(origin);
    mouse->set_view_size(size.x, size.y);
    mouse->press(ImVec2(origin.x + from.x, origin.y + from.y));
    mouse->set_drag_position(ImVec2(origin.x + to.x, origin.y + to.y));
    // The drag position is already set by now, so a released mouse still carries the end point of
    // its gesture.
    if (phase == Phase::kReleased) {
        mouse->release();
        mouse->set_released(true);
    }
    return mouse;
}

struct Outcome {
    PortalBounds bounds;
    bool drew = false;
};

Outcome run(telmora_plugins::OverlayIface& tool, bool psd, std::int32_t direction, MouseState* mouse) {
    cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC4);
    // Starts from the current view, so a tool that writes nothing leaves kView behind rather than
    // empty bounds.
    Outcome out{kView};
    if (psd) {
        tool.draw_psd(direction, kView, mouse, canvas, &out.bounds);
    } else {
        tool.draw_spec(direction, kView, mouse, canvas, &out.bounds);
    }
    // The canvas began all zero, so one non-zero byte in any channel counts as drawing.
    out.drew = cv::countNonZero(canvas.reshape(1)) > 0;
    return out;
}

// Zoom factors are single precision: a millionth of each span is close enough.
void expect_bounds(const PortalBounds& got, const PortalBounds& want) {
    // The spans of kView are 100, 0.4e9 and 20, which makes a millionth 1e-4, 400 and 2e-5.
    EXPECT_NEAR(got.time_min, want.time_min, 1e-4);
    EXPECT_NEAR(got.time_max, want.time_max, 1e-4);
    EXPECT_NEAR(got.freq_min, want.freq_min, 400.0);
    EXPECT_NEAR(got.freq_max, want.freq_max, 400.0);
    EXPECT_NEAR(got.power_min, want.power_min, 2e-5);
    EXPECT_NEAR(got.power_max, want.power_max, 2e-5);
}

// Zoom in proposes bounds only once the button is released, while zoom out and pan already propose
// them during the drag. A click, or a zoom-out drag along one axis alone, must leave the view as
// it was.
TEST(NavigationTools, ProposalsOfEachGesture) {
    test::TestShare share;
    auto zoom_in = std::make_shared<ZoomInTool>();
    zoom_in->reload_config("");
    auto zoom_out = std::make_shared<ZoomOutTool>();
    auto pan = std::make_shared<PanTool>();
    struct Case {
        const char* name;
        // Not owned: the shared pointers above must outlive the table.
        telmora_plugins::OverlayIface* tool;
        bool psd;
        std::int32_t direction;
        ImVec2 from;
        ImVec2 to;
        Phase phase;
        PortalBounds expected;
        bool draws;
    };
    // Zoom out widens about the press point. From the centre, time 50 ± 50 becomes 50 ± 62.5 and
    // psd power -10 ± 10 becomes -10 ± 12.5; pressed at the corner, time keeps 0 and ends at 125.
    // Pan shifts without scaling: 20 of 200 px down is a tenth of the power span of 20, so both
    // power limits rise by 2.
    const std::vector<Case> cases = {
        {"zoom in, direction 0", zoom_in.get(), false, 0, {20, 10}, {120, 60}, Phase::kReleased,
         PortalBounds(5.0, 30.0, 1.02e9, 1.12e9, -20.0, 0.0), false},
        {"zoom in, direction 6", zoom_in.get(), false, 6, {20, 10}, {120, 60}, Phase::kReleased,
         PortalBounds(70.0, 95.0, 1.28e9, 1.38e9, -20.0, 0.0), false},
        {"zoom in while held draws and proposes nothing", zoom_in.get(), false, 0, {20, 10}, {120, 60},
         Phase::kHeld, kView, true},
        {"zoom in click", zoom_in.get(), false, 0, {20, 10}, {20, 10}, Phase::kReleased, kView, false},
        {"zoom in psd", zoom_in.get(), true, 0, {100, 50}, {200, 100}, Phase::kReleased,
         PortalBounds(0.0, 100.0, 1.1e9, 1.2e9, -10.0, -5.0), false},
        // Press at the centre, drag (100, 50): factors 0.8, ranges x1.25 about the press.
        {"zoom out from the centre", zoom_out.get(), false, 0, {200, 100}, {300, 150}, Phase::kHeld,
         PortalBounds(-12.5, 112.5, 0.95e9, 1.45e9, -20.0, 0.0), false},
        {"zoom out released", zoom_out.get(), false, 0, {200, 100}, {300, 150}, Phase::kReleased,
         PortalBounds(-12.5, 112.5, 0.95e9, 1.45e9, -20.0, 0.0), false},
        {"zoom out off centre keeps the press point", zoom_out.get(), false, 1, {0, 0}, {100, 50}, Phase::kHeld,
         PortalBounds(0.0, 125.0, 1.0e9, 1.5e9, -20.0, 0.0), false},
        {"zoom out horizontal only", zoom_out.get(), false, 0, {200, 100}, {300, 100}, Phase::kReleased, kView,
         false},
        {"zoom out psd", zoom_out.get(), true, 0, {200, 100}, {300, 150}, Phase::kHeld,
         PortalBounds(0.0, 100.0, 0.95e9, 1.45e9, -22.5, 2.5), false},
        // Horizontal, time ascending: 100 of 400 px to the right shows a quarter span earlier.
        {"pan right", pan.get(), false, 1, {100, 100}, {200, 100}, Phase::kHeld,
         PortalBounds(-25.0, 75.0, 1.0e9, 1.4e9, -20.0, 0.0), false},
        {"pan descending", pan.get(), false, 3, {100, 100}, {200, 100}, Phase::kReleased,
         PortalBounds(25.0, 125.0, 1.0e9, 1.4e9, -20.0, 0.0), false},
        {"pan psd down a tenth", pan.get(), true, 0, {100, 100}, {100, 120}, Phase::kHeld,
         PortalBounds(0.0, 100.0, 1.0e9, 1.4e9, -18.0, 2.0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mouse = drag(c.from, c.to, c.phase);
        const Outcome out = run(*c.tool, c.psd, c.direction, mouse.get());
        expect_bounds(out.bounds, c.expected);
        EXPECT_EQ(out.drew, c.draws);
    }
    // Without a mouse nothing happens.
    for (auto* tool : std::vector<telmora_plugins::OverlayIface*>{zoom_in.get(), zoom_out.get(), pan.get()}) {
        const Outcome out = run(*tool, false, 0, nullptr);
        // Compared exactly, without the tolerances above, because the preset bounds must not be
        // touched at all.
        EXPECT_EQ(out.bounds, kView);
        EXPECT_FALSE(out.drew);
    }
}

// Colormap numbers outside the accepted range, 25 and -1 here, fall back to 17 with a warning,
// while 3 is used as it stands and must not warn.
TEST(NavigationTools, ZoomInColoursFollowTheColormap) {
    test::TestShare share;
    struct Case {
        int configured;
        int used;
        bool warns;
    };
    for (const Case c : {Case{25, 17, true}, Case{-1, 17, true}, Case{3, 3, false}}) {
        SCOPED_TRACE(c.configured);
        // The configuration is written and the log capture started before the reload, which is the
        // step that picks the colours and may warn.
        share.configure([&](ConfigStruct& record) { record.client.portal.colormap = c.configured; });
        test::ScopedLogCapture log("ZoomInTool");
        ZoomInTool tool;
        EXPECT_EQ(tool.wide_line_colour(), cv::Scalar(0, 0, 0, 0)) << "transparent until reloaded";
        tool.reload_config("ignored.yaml");
        const cv::Mat table = make_colormap_lut(c.used);
        // The wide line takes the first entry of the table and the thin line entry 255, so the two
        // come from opposite ends of the colormap. Channels keep the table's order, and alpha is
        // 255, opaque.
        const cv::Vec3b low = table.at<cv::Vec3b>(0, 0);
        const cv::Vec3b high = table.at<cv::Vec3b>(255, 0);
        EXPECT_EQ(tool.wide_line_colour(), cv::Scalar(low[0], low[1], low[2], 255));
        EXPECT_EQ(tool.thin_line_colour(), cv::Scalar(high[0], high[1], high[2], 255));
        // Comparing with the flag checks both ways: the message must appear for a bad number and
        // be absent for a good one.
        EXPECT_EQ(log.contains("Invalid colormap: " + std::to_string(c.configured) +
                               ". Must be between 0 and 21. Using 17=CIVIDIS"),
                  c.warns);
    }
}

}  // namespace
}  // namespace telmora
