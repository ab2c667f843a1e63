// The portal's gestures in a real window, through portal_harness: each changes the
// portal's bounds as it should, the reading under a still cursor keeps its time and
// frequency through a wheel zoom, and a measuring box reads its dt, df and drift.
// Every script first zooms in four wheel notches about the centre (frame 10), so that
// the gesture at frame 20 has room to move; "before" is the view at frame 18.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tests/support/harness_run.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

using Bounds = std::array<double, 6>;  // time, frequency and power minimum and maximum

constexpr int kBeforeFrame = 18;
constexpr double kStep = 1.25;  // one wheel notch or + key

// The numbers of the "NAME frame=N ..." line of frame N, values after '=' or bare.
std::optional<std::vector<double>> traced(const std::string& output, const std::string& name, int frame) {
    std::istringstream lines(output);
    std::string line;
    const std::string head = fmt::format("{} frame={} ", name, frame);
    while (std::getline(lines, line)) {
        if (line.rfind(head, 0) != 0) continue;
        std::istringstream words(line.substr(head.size()));
        std::vector<double> values;
        std::string word;
        while (words >> word) {
            const auto equals = word.find('=');
            const std::string number = equals == std::string::npos ? word : word.substr(equals + 1);
            if (number == "spec" || number == "psd") continue;
            values.push_back(std::stod(number));
        }
        return values;
    }
    return std::nullopt;
}

struct GestureRun {
    Bounds whole{};   // frame 1: the whole collection
    Bounds before{};  // frame 18
    Bounds after{};   // last frame
    int last_frame = 0;
    std::string output;

    double time_span(const Bounds& b) const { return b[1] - b[0]; }
    double freq_span(const Bounds& b) const { return b[3] - b[2]; }
    double time_centre(const Bounds& b) const { return (b[0] + b[1]) / 2.0; }
    double freq_centre(const Bounds& b) const { return (b[2] + b[3]) / 2.0; }
};

// Equal within a millionth of the span (the wheel's arithmetic rounds a little).
void expect_same_area(const Bounds& a, const Bounds& b, const char* what) {
    const double t = 1e-6 * (a[1] - a[0]);
    const double f = 1e-6 * (a[3] - a[2]);
    EXPECT_NEAR(a[0], b[0], t) << what;
    EXPECT_NEAR(a[1], b[1], t) << what;
    EXPECT_NEAR(a[2], b[2], f) << what;
    EXPECT_NEAR(a[3], b[3], f) << what;
}

using Check = void (*)(const GestureRun&);

struct Case {
    const char* name;
    const char* tool;    // empty: the zoom-in tool
    const char* script;  // from frame 20
    Check check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GestureHarness : public testing::TestWithParam<Case> {};

TEST_P(GestureHarness, ChangesTheBoundsAsItShould) {
    const Case& c = GetParam();
    test::TempDir share;
    test::TempDir data;
    const auto made = test::make_grid_collection(data.path());
    if (!made) GTEST_SKIP() << "make_test_collection is missing";
    ASSERT_EQ(made->status, 0) << made->output;
    const auto script = share.path() / "gesture.txt";
    std::ofstream(script) << "8 move spec:0.5,0.5\n10 wheel spec:0.5,0.5 4\n" << c.script;
    std::string arguments = "--after-frames 40 --trace-bounds --trace-readout --script '" + script.string() + "'";
    if (c.tool[0] != '\0') arguments += std::string(" --tool ") + c.tool;
    const auto shown = test::run_portal_harness(share.path(), data.path(), arguments);
    if (!shown) GTEST_SKIP() << "Xvfb or portal_harness is missing";
    ASSERT_EQ(shown->status, 0) << shown->output;

    GestureRun run;
    run.output = shown->output;
    const auto whole = traced(run.output, "bounds", 1);
    const auto before = traced(run.output, "bounds", kBeforeFrame);
    ASSERT_TRUE(whole && before) << run.output;
    std::copy(whole->begin(), whole->end(), run.whole.begin());
    std::copy(before->begin(), before->end(), run.before.begin());
    for (int frame = kBeforeFrame;; ++frame) {
        const auto bounds = traced(run.output, "bounds", frame);
        if (!bounds) break;
        std::copy(bounds->begin(), bounds->end(), run.after.begin());
        run.last_frame = frame;
    }
    // The setup's zoom took effect: four notches narrower than the collection.
    ASSERT_NEAR(run.time_span(run.before), run.time_span(run.whole) / std::pow(kStep, 4), 1e-6) << run.output;
    c.check(run);
}

void wheel_zooms_about_the_cursor(const GestureRun& run) {
    EXPECT_NEAR(run.time_span(run.after), run.time_span(run.before) / (kStep * kStep), 1e-6);
    EXPECT_NEAR(run.freq_span(run.after), run.freq_span(run.before) / (kStep * kStep), 1e-3);
    // The reading under the still cursor (at a third across, a quarter down) keeps its time and frequency.
    const auto read_before = traced(run.output, "readout", 19);
    const auto read_after = traced(run.output, "readout", run.last_frame);
    ASSERT_TRUE(read_before && read_after) << run.output;
    EXPECT_NEAR((*read_after)[0], (*read_before)[0], 1e-6 * run.time_span(run.after));
    EXPECT_NEAR((*read_after)[1], (*read_before)[1], 1e-6 * run.freq_span(run.after));
    EXPECT_LT(run.before[0], (*read_after)[0]);
    EXPECT_LT((*read_after)[0], run.before[1]);
}

void shift_wheel_zooms_time_only(const GestureRun& run) {
    EXPECT_NEAR(run.time_span(run.after), run.time_span(run.before) / kStep, 1e-6);
    EXPECT_DOUBLE_EQ(run.after[2], run.before[2]);
    EXPECT_DOUBLE_EQ(run.after[3], run.before[3]);
}

void ctrl_wheel_zooms_frequency_only(const GestureRun& run) {
    EXPECT_NEAR(run.freq_span(run.after), run.freq_span(run.before) / kStep, 1e-3);
    EXPECT_DOUBLE_EQ(run.after[0], run.before[0]);
    EXPECT_DOUBLE_EQ(run.after[1], run.before[1]);
}

void wheel_in_then_out_returns(const GestureRun& run) { expect_same_area(run.before, run.after, "wheel in and out"); }

void zooms_out_twofold_about_the_centre(const GestureRun& run) {
    EXPECT_NEAR(run.time_span(run.after), 2.0 * run.time_span(run.before), 1e-6);
    EXPECT_NEAR(run.freq_span(run.after), 2.0 * run.freq_span(run.before), 1e-3);
    EXPECT_NEAR(run.time_centre(run.after), run.time_centre(run.before), run.time_span(run.before) * 0.01);
    EXPECT_NEAR(run.freq_centre(run.after), run.freq_centre(run.before), run.freq_span(run.before) * 0.01);
}

void shows_the_whole_collection(const GestureRun& run) { expect_same_area(run.whole, run.after, "whole collection"); }

void returns_to_the_view_before(const GestureRun& run) { expect_same_area(run.before, run.after, "previous view"); }

// Time runs down and frequency right (direction 0): content dragged right and up shows
// lower frequencies and later times, by the distance dragged.
void middle_drag_pans_with_the_mouse(const GestureRun& run) {
    EXPECT_NEAR(run.after[2] - run.before[2], -0.1 * run.freq_span(run.before), 0.01 * run.freq_span(run.before));
    EXPECT_NEAR(run.after[0] - run.before[0], 0.1 * run.time_span(run.before), 0.01 * run.time_span(run.before));
    EXPECT_NEAR(run.time_span(run.after), run.time_span(run.before), 1e-6);
}

// In a PSD with its own power range, a middle drag moves frequency only: the colour range
// it does not show stays.
void psd_middle_drag_pans_frequency_only(const GestureRun& run) {
    EXPECT_NEAR(run.after[2] - run.before[2], -0.1 * run.freq_span(run.before), 0.01 * run.freq_span(run.before));
    EXPECT_DOUBLE_EQ(run.after[0], run.before[0]);
    EXPECT_DOUBLE_EQ(run.after[4], run.before[4]);
    EXPECT_DOUBLE_EQ(run.after[5], run.before[5]);
}

void left_and_up_pan_a_tenth(const GestureRun& run) {
    EXPECT_NEAR(run.after[2] - run.before[2], -0.1 * run.freq_span(run.before), 1e-3);
    EXPECT_NEAR(run.after[0] - run.before[0], -0.1 * run.time_span(run.before), 1e-6);
}

void plus_zooms_about_the_centre(const GestureRun& run) {
    EXPECT_NEAR(run.time_span(run.after), run.time_span(run.before) / kStep, 1e-6);
    EXPECT_NEAR(run.time_centre(run.after), run.time_centre(run.before), 1e-6);
    EXPECT_NEAR(run.freq_centre(run.after), run.freq_centre(run.before), 1e-3);
}

void minus_zooms_out_about_the_centre(const GestureRun& run) {
    EXPECT_NEAR(run.freq_span(run.after), run.freq_span(run.before) * kStep, 1e-3);
    EXPECT_NEAR(run.time_centre(run.after), run.time_centre(run.before), 1e-6);
}

// A box from (0.2, 0.25) to (0.6, 0.75) of the picture: dt is half the view's time, df
// 0.4 of its frequency span (to a pixel), and the zoom-in tool did not act on it.
void measures_the_box(const GestureRun& run) {
    const auto measured = traced(run.output, "measure", run.last_frame);
    ASSERT_TRUE(measured && measured->size() == 3u) << run.output;
    const double dt = 0.5 * run.time_span(run.before);
    const double df = 0.4 * run.freq_span(run.before);
    EXPECT_NEAR((*measured)[0], dt, 0.01 * dt);
    EXPECT_NEAR((*measured)[1], df, 0.01 * df);
    EXPECT_NEAR((*measured)[2], df / dt, 0.02 * df / dt);
    expect_same_area(run.before, run.after, "no zoom by the measuring drag");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GestureHarness,
    testing::Values(
        Case{"wheel", "", "19 move spec:0.33,0.25\n20 wheel spec:0.33,0.25 2\n", wheel_zooms_about_the_cursor},
        Case{"shift_wheel", "", "20 wheel spec:0.3,0.3 1 shift\n", shift_wheel_zooms_time_only},
        Case{"ctrl_wheel", "", "20 wheel spec:0.3,0.3 1 ctrl\n", ctrl_wheel_zooms_frequency_only},
        Case{"psd_wheel", "", "20 wheel psd:0.3,0.5 1\n", ctrl_wheel_zooms_frequency_only},
        Case{"wheel_in_then_out", "", "20 wheel spec:0.3,0.7 3\n26 wheel spec:0.3,0.7 -3\n", wheel_in_then_out_returns},
        Case{"zoom_out_click", "com.telmora.zoom_out", "20 press spec:0.5,0.5\n22 release spec:0.5,0.5\n",
             zooms_out_twofold_about_the_centre},
        Case{"double_click", "", "20 dblclick spec:0.3,0.3\n", shows_the_whole_collection},
        Case{"double_click_with_tag_tool", "com.telmora.manual_tag", "20 dblclick spec:0.3,0.3\n",
             shows_the_whole_collection},
        Case{"home", "", "20 key Home\n", shows_the_whole_collection},
        Case{"home_then_backspace", "", "20 key Home\n26 key Backspace\n", returns_to_the_view_before},
        Case{"middle_drag", "com.telmora.manual_tag",
             "20 mpress spec:0.5,0.5\n22 move spec:0.6,0.4\n24 move spec:0.6,0.4\n26 mrelease spec:0.6,0.4\n",
             middle_drag_pans_with_the_mouse},
        Case{"psd_middle_drag", "",
             "20 mpress psd:0.5,0.5\n22 move psd:0.6,0.4\n24 move psd:0.6,0.4\n26 mrelease psd:0.6,0.4\n",
             psd_middle_drag_pans_frequency_only},
        Case{"left_and_up", "", "20 key Left\n24 key Up\n", left_and_up_pan_a_tenth},
        Case{"plus", "", "20 key Plus\n", plus_zooms_about_the_centre},
        Case{"minus", "", "20 key Minus\n", minus_zooms_out_about_the_centre},
        Case{"shift_drag_measure", "",
             "20 press spec:0.2,0.25 shift\n22 move spec:0.6,0.75 shift\n24 move spec:0.6,0.75 shift\n"
             "26 release spec:0.6,0.75 shift\n",
             measures_the_box}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
