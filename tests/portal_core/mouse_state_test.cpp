/*
 * Checks the mouse bookkeeping of a view. Positions go in as window coordinates and come out
 * relative to the view's origin, so the origin must be set for the results to make sense. The drag
 * rectangle is derived from the press and drag positions, which outlive the release; the pressed
 * state, released flag and owner are cleared separately.
 */
#include "client/portal/mouse_state.h"

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct RectCase {
    const char* name;
    ImVec2 press;
    ImVec2 drag;
    ImVec2 origin;
    cv::Rect expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; otherwise it would
// dump the struct's raw bytes.
void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class DragRect : public testing::TestWithParam<RectCase> {};

TEST_P(DragRect, NormalisedRelativeToTheView) {
    const RectCase& c = GetParam();
    MouseState mouse;
    mouse.set_view_origin(c.origin);
    mouse.press(c.press);
    mouse.set_drag_position(c.drag);
    EXPECT_EQ(mouse.drag_rect(), c.expected);
}

// With origin (100, 40), a press at (110, 50) and a drag to (100, 80) become (10, 10) and (0, 40):
// left 0, top 10, size 10 x 30. Swapped corners give the same result, and a rectangle beyond the
// view is not clipped. Position and size are rounded separately: from x 0.5 to 3.0 the width is
// 2.5, hence 2, although the rounded corners lie 3 apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, DragRect,
    testing::Values(RectCase{"up_left", {110, 50}, {100, 80}, {100, 40}, {0, 10, 10, 30}},
                    RectCase{"down_right", {100, 80}, {110, 50}, {100, 40}, {0, 10, 10, 30}},
                    RectCase{"no_drag", {120, 60}, {120, 60}, {100, 40}, {20, 20, 0, 0}},
                    RectCase{"outside_view", {90, 30}, {130, 70}, {100, 40}, {-10, -10, 40, 40}},
                    // Halves go to the even integer: 0.5 -> 0, 2.5 -> 2, 1.5 -> 2.
                    RectCase{"halves_to_even", {0.5f, 1.5f}, {3.0f, 3.0f}, {0, 0}, {0, 2, 2, 2}}),
    [](const testing::TestParamInfo<RectCase>& info) { return std::string(info.param.name); });

struct ContainsCase {
    const char* name;
    ImVec2 point;
    bool inside;
};

void PrintTo(const ContainsCase& c, std::ostream* os) { *os << c.name; }

class Contains : public testing::TestWithParam<ContainsCase> {};

// A view of 200 x 100 pixels at (50, 20).
TEST_P(Contains, EdgesCountAsInside) {
    const ContainsCase& c = GetParam();
    MouseState mouse;
    mouse.set_view_origin({50, 20});
    // The view covers x 50..250 and y 20..120 with all four edges included, unlike
    // cv::Rect::contains, which leaves out the right and bottom ones.
    mouse.set_view_size(200, 100);
    EXPECT_EQ(mouse.contains(c.point), c.inside);
}

INSTANTIATE_TEST_SUITE_P(Cases, Contains,
                         testing::Values(ContainsCase{"middle", {150, 70}, true},
                                         ContainsCase{"top_left_corner", {50, 20}, true},
                                         ContainsCase{"right_edge", {250, 70}, true},
                                         ContainsCase{"bottom_edge", {150, 120}, true},
                                         ContainsCase{"left_of_view", {49.9f, 70}, false},
                                         ContainsCase{"right_of_view", {250.1f, 70}, false},
                                         ContainsCase{"above_view", {150, 19.9f}, false},
                                         ContainsCase{"below_view", {150, 120.1f}, false}),
                         [](const testing::TestParamInfo<ContainsCase>& info) { return std::string(info.param.name); });

TEST(MouseState, StartsAtRest) {
    const MouseState mouse;
    EXPECT_FALSE(mouse.pressed());
    EXPECT_FALSE(mouse.released());
    EXPECT_EQ(mouse.owner(), 0u);
    EXPECT_EQ(mouse.drag_rect(), cv::Rect(0, 0, 0, 0));
    EXPECT_EQ(mouse.view_size().x, 0.0f);
    EXPECT_EQ(mouse.view_size().y, 0.0f);
}

TEST(MouseState, PressDragRelease) {
    MouseState mouse;
    mouse.set_view_origin({100, 40});
    mouse.set_view_size(300, 200);
    mouse.set_owner(0xfeedu);
    mouse.press({110, 50});
    mouse.set_drag_position({140, 45});
    // The current position is kept apart from the drag position: x 141 gives 41 in the view, while
    // the drag delta stays at 140 - 110 = 30.
    mouse.set_mouse_position({141, 46});
    EXPECT_TRUE(mouse.pressed());
    EXPECT_EQ(mouse.owner(), 0xfeedu);
    EXPECT_EQ(mouse.press_in_view().x, 10.0f);
    EXPECT_EQ(mouse.press_in_view().y, 10.0f);
    EXPECT_EQ(mouse.drag_delta().x, 30.0f);
    EXPECT_EQ(mouse.drag_delta().y, -5.0f);
    EXPECT_EQ(mouse.mouse_in_view().x, 41.0f);
    EXPECT_EQ(mouse.mouse_in_view().y, 6.0f);
    EXPECT_EQ(mouse.press_position().x, 110.0f);
    EXPECT_EQ(mouse.drag_position().x, 140.0f);

    mouse.release();
    // release() ends the pressed state, but the released flag is the caller's to set, and to clear
    // once the tools have acted on it.
    mouse.set_released(true);
    EXPECT_FALSE(mouse.pressed());
    EXPECT_TRUE(mouse.released());
    // Positions stay for the tools that act on the release.
    EXPECT_EQ(mouse.drag_rect(), cv::Rect(10, 5, 30, 5));
    mouse.set_released(false);
    mouse.set_owner(0);
    EXPECT_FALSE(mouse.released());
    EXPECT_EQ(mouse.owner(), 0u);
}

}  // namespace
}  // namespace telmora
