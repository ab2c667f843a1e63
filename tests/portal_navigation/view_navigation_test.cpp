// The arithmetic of the portal's gestures: zooming about a point within the collection,
// panning so that the content follows the mouse, and the view history.

#include <gtest/gtest.h>

#include <string>

#include "client/portal/navigation/view_axes.h"
#include "client/portal/navigation/view_history.h"
#include "client/portal/navigation/view_zoom.h"

namespace telmora {
namespace {

// A collection of 100 s from t = 1000 and 1 MHz from 1 GHz; views at least 1 s and 1 kHz wide.
const ViewLimits kLimits{{1000.0, 1100.0, 1.0}, {1e9, 1e9 + 1e6, 1e3}};

struct ZoomCase {
    const char* name;
    double min;
    double max;
    double anchor;
    double factor;
    double want_min;
    double want_max;
};

void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

class ZoomWithin : public testing::TestWithParam<ZoomCase> {};

TEST_P(ZoomWithin, KeepsTheAnchorInsideTheLimits) {
    const ZoomCase& c = GetParam();
    const ValueRange r = zoom_within(c.min, c.max, c.anchor, c.factor, kLimits.time);
    EXPECT_NEAR(r.min, c.want_min, 1e-9);
    EXPECT_NEAR(r.max, c.want_max, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZoomWithin,
    testing::Values(
        // The anchor at a quarter of the range stays at a quarter of the narrower range.
        ZoomCase{"in_about_a_quarter", 1020.0, 1060.0, 1030.0, 2.0, 1025.0, 1045.0},
        ZoomCase{"out_about_a_quarter", 1025.0, 1045.0, 1030.0, 0.5, 1020.0, 1060.0},
        // Never narrower than the smallest span, still about the anchor.
        ZoomCase{"in_stops_at_the_finest_zoom", 1040.0, 1042.0, 1041.5, 100.0, 1040.75, 1041.75},
        // Never wider than the collection.
        ZoomCase{"out_stops_at_the_collection", 1010.0, 1090.0, 1050.0, 0.1, 1000.0, 1100.0},
        // Wider near an end: moved inside, keeping the span.
        ZoomCase{"out_near_the_start_moves_inside", 1000.0, 1020.0, 1002.0, 0.5, 1000.0, 1040.0},
        ZoomCase{"out_near_the_end_moves_inside", 1080.0, 1100.0, 1098.0, 0.5, 1060.0, 1100.0}),
    [](const testing::TestParamInfo<ZoomCase>& info) { return std::string(info.param.name); });

TEST(ZoomView, InThenOutReturnsTheSameView) {
    const PortalBounds view(1020.0, 1060.0, 1e9 + 2e5, 1e9 + 6e5, -10.0, 30.0);
    const PortalBounds in = zoom_view(view, 1031.0, 1e9 + 3e5, 1.25 * 1.25, 1.25 * 1.25, kLimits);
    const PortalBounds out = zoom_view(in, 1031.0, 1e9 + 3e5, 1.0 / (1.25 * 1.25), 1.0 / (1.25 * 1.25), kLimits);
    EXPECT_LT(in.time_max - in.time_min, 40.0);
    EXPECT_NEAR(out.time_min, view.time_min, 1e-9);
    EXPECT_NEAR(out.time_max, view.time_max, 1e-9);
    EXPECT_NEAR(out.freq_min, view.freq_min, 1e-6);
    EXPECT_NEAR(out.freq_max, view.freq_max, 1e-6);
    EXPECT_EQ(out.power_min, view.power_min);
    EXPECT_EQ(out.power_max, view.power_max);
}

TEST(ZoomView, AFactorOfOneLeavesItsAxis) {
    const PortalBounds view(1020.0, 1060.0, 1e9 + 2e5, 1e9 + 6e5, -10.0, 30.0);
    const PortalBounds time_only = zoom_view(view, 1030.0, 1e9 + 3e5, 2.0, 1.0, kLimits);
    EXPECT_EQ(time_only.freq_min, view.freq_min);
    EXPECT_EQ(time_only.freq_max, view.freq_max);
    EXPECT_DOUBLE_EQ(time_only.time_max - time_only.time_min, 20.0);
}

struct PanCase {
    const char* name;
    std::int32_t direction;
    double dx;
    double dy;
    double time_shift;  // expected change of both time ends
    double freq_shift;
};

void PrintTo(const PanCase& c, std::ostream* os) { *os << c.name; }

class PanSpec : public testing::TestWithParam<PanCase> {};

// A 400 x 200 view of 100 s and 1 MHz: the data under the pointer moves with it.
TEST_P(PanSpec, ContentFollowsTheMouse) {
    const PanCase& c = GetParam();
    const PortalBounds view(1000.0, 1100.0, 1e9, 1e9 + 1e6, 0.0, 10.0);
    const SpecAxes axes = spec_axes(c.direction, view, 400.0f, 200.0f);
    const float x = 100.0f;
    const float y = 50.0f;
    const double time_before = axes.time_at(x, y);
    const double freq_before = axes.freq_at(x, y);
    const PortalBounds moved = pan_spec(view, axes, c.dx, c.dy);
    EXPECT_NEAR(moved.time_min - view.time_min, c.time_shift, 1e-9);
    EXPECT_NEAR(moved.time_max - view.time_max, c.time_shift, 1e-9);
    EXPECT_NEAR(moved.freq_min - view.freq_min, c.freq_shift, 1e-6);
    const SpecAxes after = spec_axes(c.direction, moved, 400.0f, 200.0f);
    EXPECT_NEAR(after.time_at(x + static_cast<float>(c.dx), y + static_cast<float>(c.dy)), time_before, 1e-9);
    EXPECT_NEAR(after.freq_at(x + static_cast<float>(c.dx), y + static_cast<float>(c.dy)), freq_before, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanSpec,
    testing::Values(
        // Vertical, ascending: dragging down shows earlier times, dragging right lower frequencies.
        PanCase{"vertical_down", 0, 0.0, 20.0, -10.0, 0.0}, PanCase{"vertical_right", 0, 40.0, 0.0, 0.0, -1e5},
        // Horizontal, time ascending: dragging 100 px right shows a quarter of the span earlier.
        PanCase{"horizontal_right", 1, 100.0, 0.0, -25.0, 0.0},
        // Time and frequency descending: the same drags move the other way.
        PanCase{"vertical_descending_down", 6, 0.0, 20.0, 10.0, 0.0},
        PanCase{"vertical_descending_right", 6, 40.0, 0.0, 0.0, 1e5}),
    [](const testing::TestParamInfo<PanCase>& info) { return std::string(info.param.name); });

TEST(PanPsd, DraggingDownRaisesThePower) {
    const PortalBounds view(1000.0, 1100.0, 1e9, 1e9 + 1e6, 0.0, 10.0);
    const PortalBounds moved = pan_psd(view, psd_axes(0, view, 400.0f, 200.0f), 0.0, 20.0);
    EXPECT_DOUBLE_EQ(moved.power_min, 1.0);
    EXPECT_DOUBLE_EQ(moved.power_max, 11.0);
    EXPECT_EQ(moved.time_min, view.time_min);
    EXPECT_EQ(moved.freq_min, view.freq_min);
}

PortalBounds view_at(double t) { return PortalBounds(t, t + 1.0, 0.0, 1.0, 0.0, 1.0); }

TEST(ViewHistory, StepsBackThroughTheViewsLeft) {
    ViewHistory history;
    history.record(view_at(1.0), ViewChange::tool, 10.0);
    history.record(view_at(2.0), ViewChange::keys, 20.0);
    history.record(view_at(3.0), ViewChange::reset, 30.0);
    EXPECT_EQ(history.back(), view_at(3.0));
    EXPECT_EQ(history.back(), view_at(2.0));
    EXPECT_EQ(history.back(), view_at(1.0));
    EXPECT_FALSE(history.back().has_value());
}

TEST(ViewHistory, AGestureOfManyChangesIsOneStep) {
    ViewHistory history;
    // Three wheel notches within half a second of each other, then one a second later.
    history.record(view_at(1.0), ViewChange::wheel, 10.0);
    history.record(view_at(2.0), ViewChange::wheel, 10.2);
    history.record(view_at(3.0), ViewChange::wheel, 10.6);
    history.record(view_at(4.0), ViewChange::wheel, 11.7);
    // A change of another kind right after always starts a step.
    history.record(view_at(5.0), ViewChange::keys, 11.8);
    EXPECT_EQ(history.size(), 3u);
    EXPECT_EQ(history.back(), view_at(5.0));
    EXPECT_EQ(history.back(), view_at(4.0));
    EXPECT_EQ(history.back(), view_at(1.0));
}

TEST(ViewHistory, SteppingBackRecordsNothingAndTheHistoryIsBounded) {
    ViewHistory history;
    for (std::size_t i = 0; i < ViewHistory::kLimit + 5; ++i) {
        history.record(view_at(static_cast<double>(i)), ViewChange::tool, static_cast<double>(i));
    }
    EXPECT_EQ(history.size(), ViewHistory::kLimit);
    history.record(view_at(-1.0), ViewChange::back, 1000.0);
    EXPECT_EQ(history.size(), ViewHistory::kLimit);
    EXPECT_EQ(history.back(), view_at(static_cast<double>(ViewHistory::kLimit + 4)));
}

}  // namespace
}  // namespace telmora
