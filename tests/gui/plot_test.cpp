/*
 * Draws plots in a headless ImGui window and checks their ranges, coordinate conversion, mouse
 * handling, tick labels and vertices. PlotHost keeps one Plot over several frames, so ranges
 * fitted in one frame carry over to the next, and input given to set_mouse() is acted on by the
 * frame() that follows. Tests therefore draw one frame that fits the data and mostly a second one
 * in which the layout settles before they measure or move the mouse.
 */
#include "common/gui/plot.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/headless_imgui.h"

namespace telmora::gui {
namespace {

constexpr double kT0 = 1709641800.0;  // 2024-03-05 12:30:00 UTC
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A raw file as the archive browser draws it: frequency span and a time span.
struct FileRect {
    double f0;
    double f1;
    double start;
    double duration;
};

// Hosts one plot in a headless ImGui window the way the archive browser uses it:
// frequency across, time downwards, a shaded rectangle and an outline per file.
class PlotHost {
public:
    // The labels are measured and drawn as text, so the fonts are built before the first frame.
    PlotHost() { gui_.build_fonts(); }

    // Draws one whole frame. The fit flag applies to this call alone, so leaving axis_flags at 0
    // keeps the ranges of the frame before.
    void frame(const std::vector<FileRect>& files, int axis_flags = 0, ImVec2 window = ImVec2(800.0f, 600.0f)) {
        gui_.new_frame(1.0f / 60.0f);
        gui_.begin_window("plot host", window);
        // plot.end() is called only when begin() returned true, while ImGui::End() below pairs
        // with begin_window() in either case.
        if (plot.begin("File Bounds##plot", ImVec2(-1.0f, -1.0f))) {
            plot.setup_x_axis("Frequency (MHz)", axis_flags);
            plot.setup_y_axis("Time (UTC)", axis_flags | PlotAxisFlags_Invert, PlotScale::utc_time);
            for (const FileRect& f : files) {
                const double end = f.start + f.duration;
                // Two points are enough for the shading: the area between a level upper and a
                // level lower line is the file's rectangle.
                const double xs[] = {f.f0, f.f1};
                const double upper[] = {end, end};
                const double lower[] = {f.start, f.start};
                plot.set_next_fill_color(ImVec4(0, 0, 1, 0.5f));
                plot.plot_shaded(xs, upper, lower, 2);
                // The outline takes five points for four corners, because the first is repeated to
                // close it.
                const double line_x[] = {f.f0, f.f1, f.f1, f.f0, f.f0};
                const double line_y[] = {f.start, f.start, end, end, f.start};
                plot.set_next_line_color(ImVec4(1, 0, 0, 1));
                plot.plot_line(line_x, line_y, 5);
            }
            // Read between begin() and end(), and kept in members so that a test can look at them
            // once the frame is over.
            hovered = plot.is_hovered();
            mouse = plot.mouse_position();
            plot.end();
        }
        ImGui::End();
        gui_.end_frame();
    }

    // Writes into ImGui's input state, which the next new_frame() picks up. Buttons left out count
    // as up, so a call with a position alone also releases whatever was held.
    void set_mouse(ImVec2 pos, bool left = false, bool right = false, float wheel = 0.0f) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = pos;
        io.MouseDown[0] = left;
        io.MouseDown[1] = right;
        io.MouseWheel = wheel;
    }

    Plot plot;
    bool hovered = false;
    PlotPoint mouse;

private:
    test::HeadlessImGui gui_;
};

// The rectangles meet at one corner, at 1050 MHz and 500 s. Together they span exactly 100 MHz and
// 1000 s, which keeps the expected fractions and tolerances below simple.
const std::vector<FileRect> kTwoFiles = {{1000.0, 1050.0, kT0, 500.0}, {1050.0, 1100.0, kT0 + 500.0, 500.0}};

TEST(Plot, FitsToTheDataOnceWhenAsked) {
    PlotHost host;
    std::vector<FileRect> files = kTwoFiles;
    // Its start lies 1e6 s before the others, so a fit that used its times in spite of the NaN
    // would show in the lower end of the time axis.
    files.push_back({kNaN, kNaN, kT0 - 1e6, 10.0});  // a file without frequency bounds takes no part
    host.frame(files, PlotAxisFlags_AutoFit);
    EXPECT_DOUBLE_EQ(host.plot.x_axis().min(), 1000.0);
    EXPECT_DOUBLE_EQ(host.plot.x_axis().max(), 1100.0);
    EXPECT_DOUBLE_EQ(host.plot.y_axis().min(), kT0);
    EXPECT_DOUBLE_EQ(host.plot.y_axis().max(), kT0 + 1000.0);

    files.push_back({3000.0, 3100.0, kT0 + 1e5, 10.0});
    // The new file lies far outside the ranges, yet without the flag they must stay as they are;
    // the next frame asks for a fit again and takes it in.
    host.frame(files, 0);
    EXPECT_DOUBLE_EQ(host.plot.x_axis().max(), 1100.0);
    EXPECT_DOUBLE_EQ(host.plot.y_axis().max(), kT0 + 1000.0);

    host.frame(files, PlotAxisFlags_AutoFit);
    EXPECT_DOUBLE_EQ(host.plot.x_axis().max(), 3100.0);
    EXPECT_DOUBLE_EQ(host.plot.y_axis().max(), kT0 + 1e5 + 10.0);
}

TEST(Plot, InvertedTimeAxisRunsDownwardsAndRoundTrips) {
    PlotHost host;
    host.frame(kTwoFiles, PlotAxisFlags_AutoFit);
    host.frame(kTwoFiles);
    const Plot& plot = host.plot;
    const ImRect& area = plot.plot_area();
    ASSERT_GT(area.GetWidth(), 100.0f);
    ASSERT_GT(area.GetHeight(), 100.0f);

    // Pixel rows grow downwards and the time axis is inverted, so the earliest time sits on the
    // area's top edge and the latest on its bottom edge.
    EXPECT_NEAR(plot.to_pixels({1000.0, kT0}).y, area.Min.y, 1e-3);
    EXPECT_NEAR(plot.to_pixels({1000.0, kT0 + 1000.0}).y, area.Max.y, 1e-3);
    EXPECT_NEAR(plot.to_pixels({1000.0, kT0}).x, area.Min.x, 1e-3);
    EXPECT_NEAR(plot.to_pixels({1100.0, kT0}).x, area.Max.x, 1e-3);

    // 100 and 1000 are the lengths of the fitted ranges. Divided by the area's size they give the
    // units per pixel, so the tolerances below are a tenth of a pixel.
    const PlotPoint points[] = {{1000.0, kT0}, {1025.5, kT0 + 123.25}, {1100.0, kT0 + 1000.0}, {1060.0, kT0 + 999.0}};
    for (const PlotPoint& p : points) {
        const PlotPoint back = plot.to_plot(plot.to_pixels(p));
        // Pixels are floats: the round trip is good to a small part of a pixel.
        EXPECT_NEAR(back.x, p.x, 100.0 / area.GetWidth() * 0.1);
        EXPECT_NEAR(back.y, p.y, 1000.0 / area.GetHeight() * 0.1);
    }
}

TEST(Plot, ReportsHoverAndTheMousePositionInPlotUnits) {
    PlotHost host;
    host.frame(kTwoFiles, PlotAxisFlags_AutoFit);
    host.frame(kTwoFiles);  // the layout follows the fitted ranges' tick labels
    const PlotPoint target{1020.0, kT0 + 250.0};
    host.set_mouse(host.plot.to_pixels(target));
    host.frame(kTwoFiles);
    EXPECT_TRUE(host.hovered);
    EXPECT_NEAR(host.mouse.x, target.x, 0.2);
    EXPECT_NEAR(host.mouse.y, target.y, 2.0);

    host.set_mouse(ImVec2(790.0f, 5.0f));  // beside the data area
    host.frame(kTwoFiles);
    EXPECT_FALSE(host.hovered);
}

// Mouse steps are given as fractions of the data area; with x running left to
// right and time running downwards, a fraction is also the fraction of each range.
enum class Where { area, x_axis, y_axis };
// One step is one frame of input, with the buttons as they are held during it. A drag therefore
// takes three steps: press, move with the button still down, and release.
struct MouseStep {
    Where where;
    float fx;
    float fy;
    bool left = false;
    bool right = false;
    float wheel = 0.0f;
};

struct InteractionCase {
    const char* name;
    std::vector<MouseStep> steps;
    double x_low, x_high;  // resulting ranges as fractions of the fitted ones
    double y_low, y_high;
};

class PlotInteraction : public testing::TestWithParam<InteractionCase> {};

TEST_P(PlotInteraction, ChangesTheRanges) {
    const InteractionCase& c = GetParam();
    PlotHost host;
    host.frame(kTwoFiles, PlotAxisFlags_AutoFit);
    host.frame(kTwoFiles);
    // Copied, not referenced: zooming changes the tick labels and may shift the data area, but all
    // steps are meant as fractions of the area at the start.
    const ImRect area = host.plot.plot_area();
    for (const MouseStep& step : c.steps) {
        ImVec2 pos(area.Min.x + step.fx * area.GetWidth(), area.Min.y + step.fy * area.GetHeight());
        // Moves the pointer 8 pixels out of the data area onto the axis. The fraction along the
        // axis is kept and the other one is dropped.
        if (step.where == Where::x_axis) pos.y = area.Max.y + 8.0f;
        if (step.where == Where::y_axis) pos.x = area.Min.x - 8.0f;
        host.set_mouse(pos, step.left, step.right, step.wheel);
        host.frame(kTwoFiles);
    }
    // 0.2 % of each range, which is 0.2 MHz and 2 s.
    const double x_tolerance = 100.0 * 2e-3;
    const double y_tolerance = 1000.0 * 2e-3;
    EXPECT_NEAR(host.plot.x_axis().min(), 1000.0 + 100.0 * c.x_low, x_tolerance);
    EXPECT_NEAR(host.plot.x_axis().max(), 1000.0 + 100.0 * c.x_high, x_tolerance);
    EXPECT_NEAR(host.plot.y_axis().min(), kT0 + 1000.0 * c.y_low, y_tolerance);
    EXPECT_NEAR(host.plot.y_axis().max(), kT0 + 1000.0 * c.y_high, y_tolerance);
}

// The numbers fit a wheel step that scales the range by 0.8 about the pointer. With the pointer at
// 0.25 the ends move to 0.25 * 0.2 = 0.05 and 1 - 0.75 * 0.2 = 0.85. A step back divides by 0.8,
// so half a range of 0.5 becomes 0.625 and the ends are -0.125 and 1.125. Panning moves the data
// with the pointer: 0.1 to the right lowers the frequency range by 0.1, and 0.1 upwards raises the
// time range by 0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlotInteraction,
    testing::Values(
        InteractionCase{"WheelOverFrequencyAxisZoomsItAlone",
                        {{Where::x_axis, 0.25f, 0.5f, false, false, 1.0f}}, 0.05, 0.85, 0.0, 1.0},
        InteractionCase{"WheelBackOverTimeAxisZoomsOut",
                        {{Where::y_axis, 0.5f, 0.5f, false, false, -1.0f}}, 0.0, 1.0, -0.125, 1.125},
        InteractionCase{"WheelOverAreaZoomsBoth", {{Where::area, 0.5f, 0.5f, false, false, 1.0f}}, 0.1, 0.9, 0.1, 0.9},
        InteractionCase{"RightDragZoomsToTheBox",
                        {{Where::area, 0.2f, 0.3f, false, true},
                         {Where::area, 0.6f, 0.7f, false, true},
                         {Where::area, 0.6f, 0.7f}},
                        0.2, 0.6, 0.3, 0.7},
        InteractionCase{"ThinBoxIsAClick",
                        {{Where::area, 0.2f, 0.3f, false, true},
                         {Where::area, 0.2f, 0.7f, false, true},
                         {Where::area, 0.2f, 0.7f}},
                        0.0, 1.0, 0.0, 1.0},
        InteractionCase{"LeftDragPansWithTheMouse",
                        {{Where::area, 0.5f, 0.5f, true},
                         {Where::area, 0.6f, 0.4f, true},
                         {Where::area, 0.6f, 0.4f}},
                        -0.1, 0.9, 0.1, 1.1},
        // A pointer that jumps and presses in one frame (a warped mouse) must not drag the view.
        InteractionCase{"ClickAfterAJumpDoesNotPan",
                        {{Where::area, 0.1f, 0.1f},
                         {Where::area, 0.8f, 0.8f, true},
                         {Where::area, 0.8f, 0.8f}},
                        0.0, 1.0, 0.0, 1.0},
        InteractionCase{"DoubleClickFitsAfterAZoom",
                        {{Where::area, 0.5f, 0.5f, false, false, 3.0f},
                         {Where::area, 0.5f, 0.5f, true},
                         {Where::area, 0.5f, 0.5f},
                         {Where::area, 0.5f, 0.5f, true},
                         {Where::area, 0.5f, 0.5f}},
                        0.0, 1.0, 0.0, 1.0},
        InteractionCase{"WheelOutsideThePlotDoesNothing",
                        {{Where::area, 0.5f, -0.5f, false, false, 1.0f}}, 0.0, 1.0, 0.0, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The two counts are lower bounds. A 0 lets the plot leave out that axis's labels, but those it
// does show must still fit.
struct LabelCase {
    const char* name;
    std::vector<FileRect> files;
    ImVec2 window;
    std::size_t fewest_x_labels;
    std::size_t fewest_y_labels;
};

class PlotTickLabels : public testing::TestWithParam<LabelCase> {};

// The comparisons are strict, so rectangles that merely touch along an edge do not overlap.
bool overlap(const ImRect& a, const ImRect& b) {
    return a.Min.x < b.Max.x && b.Min.x < a.Max.x && a.Min.y < b.Max.y && b.Min.y < a.Max.y;
}

TEST_P(PlotTickLabels, StayWholeInsideThePlotAndApart) {
    const LabelCase& c = GetParam();
    PlotHost host;
    host.frame(c.files, PlotAxisFlags_AutoFit, c.window);
    // The second frame lays out the labels for the ranges that the first one fitted.
    host.frame(c.files, 0, c.window);
    const ImRect frame = host.plot.frame_area();
    const ImRect area = host.plot.plot_area();
    const auto& labels = host.plot.tick_labels();
    std::size_t x_labels = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const ImRect& r = labels[i].rect;
        EXPECT_TRUE(frame.Contains(r)) << labels[i].text << " at " << r.Min.x << ".." << r.Max.x << ", " << r.Min.y
                                       << ".." << r.Max.y << " leaves the plot " << frame.Min.x << ".." << frame.Max.x;
        EXPECT_FALSE(overlap(r, area)) << labels[i].text << " lies on the data area";
        // A label that starts at or below the data area's bottom edge belongs to the frequency
        // axis; the rest are counted as time labels.
        if (r.Min.y >= area.Max.y) ++x_labels;
        // Comparing with the earlier labels only covers each pair once and never a label with
        // itself.
        for (std::size_t k = 0; k < i; ++k) {
            EXPECT_FALSE(overlap(r, labels[k].rect)) << labels[k].text << " and " << labels[i].text;
        }
    }
    EXPECT_GE(x_labels, c.fewest_x_labels);
    EXPECT_GE(labels.size() - x_labels, c.fewest_y_labels);
}

// The demo's three files: 1494 to 1506 MHz, so that ticks fall on both ends of the axis.
const std::vector<FileRect> kDemoFiles = {
    {1494.0, 1506.0, kT0, 2.1}, {1494.0, 1506.0, kT0 + 2.1, 2.1}, {1494.0, 1506.0, kT0 + 4.2, 2.1}};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlotTickLabels,
    testing::Values(LabelCase{"TicksOnBothEnds", kDemoFiles, ImVec2(1100.0f, 420.0f), 5, 5},
                    LabelCase{"TwoFiles", kTwoFiles, ImVec2(800.0f, 600.0f), 5, 5},
                    LabelCase{"Narrow", kDemoFiles, ImVec2(320.0f, 300.0f), 1, 2},
                    LabelCase{"NarrowerThanATimeLabel", kDemoFiles, ImVec2(150.0f, 200.0f), 0, 0},
                    LabelCase{"Short", kTwoFiles, ImVec2(800.0f, 90.0f), 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Plot, DrawsNothingForNonFiniteSegments) {
    test::HeadlessImGui gui;
    gui.build_fonts();
    Plot plot;
    // Draws one frame and returns how many vertices plot.end() added to the window's draw list.
    // The count includes the frame, ticks and labels, so it is of use only as a difference between
    // two calls.
    auto vertices_for = [&](const std::vector<double>& ys) {
        gui.new_frame(1.0f / 60.0f);
        gui.begin_window("plot host", ImVec2(800.0f, 600.0f));
        int before = 0;
        int after = 0;
        if (plot.begin("##plot", ImVec2(-1.0f, -1.0f))) {
            plot.setup_x_axis("x", PlotAxisFlags_AutoFit);
            plot.setup_y_axis("y", PlotAxisFlags_AutoFit);
            const std::vector<double> xs = {0.0, 1.0, 2.0, 3.0};
            const std::vector<double> lower(xs.size(), 0.0);
            plot.plot_shaded(xs.data(), ys.data(), lower.data(), static_cast<int>(xs.size()));
            before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
            plot.end();
            after = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        }
        ImGui::End();
        gui.end_frame();
        return after - before;
    };
    // The replaced value 2 lies inside the fitted range of 0 to 4, so both calls have the same
    // axes and labels, and these cancel out in the difference. The broken point belongs to two of
    // the three segments; only the one from x = 2 to 3 remains.
    const int all = vertices_for({1.0, 2.0, 3.0, 4.0});
    const int one_broken = vertices_for({1.0, kNaN, 3.0, 4.0});
    // Three quads of four vertices become one when the second point is not finite.
    EXPECT_EQ(all - one_broken, 8);
}

}  // namespace
}  // namespace telmora::gui
