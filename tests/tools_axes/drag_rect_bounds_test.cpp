/*
 * Checks how a mouse drag over a picture turns into a region of time, frequency and power. Each
 * case builds a fresh mouse, drags it over a 400 x 200 view and compares the resulting bounds with
 * worked values. The spectrogram conversion changes time and frequency and keeps power; the psd
 * conversion changes frequency and power and keeps time.
 */
#include "client/overlays/drag_rect_bounds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

// Takes positions relative to the view and adds the origin to both, so with origin (30, 40) a
// start of (20, 10) is pressed at (50, 50). The expected values hold only if the conversion takes
// the origin off again.
void drag(MouseState& mouse, ImVec2 from, ImVec2 to, ImVec2 origin, ImVec2 size) {
    mouse.set_view_origin(origin);
    mouse.set_view_size(size.x, size.y);
    mouse.press(ImVec2(origin.x + from.x, origin.y + from.y));
    mouse.set_drag_position(ImVec2(origin.x + to.x, origin.y + to.y));
}

TEST(DragRectBounds, SpectrogramDragFollowsTheOrientation) {
    const PortalBounds view(0.0, 100.0, 1.0e9, 1.4e9, -20.0, 5.0);
    struct Case {
        std::int32_t direction;
        ImVec2 from;
        ImVec2 to;
        PortalBounds expected;
    };
    // Direction 0 has frequency along x and time down y: x 20 to 120 of 400 gives 1.02e9 to
    // 1.12e9, y 10 to 60 of 200 gives 5 to 30. Direction 6 runs both backwards, so time becomes
    // 100 - 30 to 100 - 5. A drag made in reverse must still give ordered bounds.
    const std::vector<Case> cases = {
        {0, {20, 10}, {120, 60}, PortalBounds(5.0, 30.0, 1.02e9, 1.12e9, -20.0, 5.0)},
        {0, {120, 60}, {20, 10}, PortalBounds(5.0, 30.0, 1.02e9, 1.12e9, -20.0, 5.0)},
        {6, {20, 10}, {120, 60}, PortalBounds(70.0, 95.0, 1.28e9, 1.38e9, -20.0, 5.0)},
        // Horizontal: time along x (400 px), frequency along y (200 px).
        {1, {100, 50}, {200, 100}, PortalBounds(25.0, 50.0, 1.1e9, 1.2e9, -20.0, 5.0)},
        {3, {100, 50}, {200, 100}, PortalBounds(50.0, 75.0, 1.1e9, 1.2e9, -20.0, 5.0)},
        // Beyond the picture: values beyond the view.
        {0, {-40, 0}, {400, 200}, PortalBounds(0.0, 100.0, 0.96e9, 1.4e9, -20.0, 5.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("direction " + std::to_string(c.direction));
        MouseState mouse;
        drag(mouse, c.from, c.to, ImVec2(30, 40), ImVec2(400, 200));
        const PortalBounds got = drag_rect_to_bounds(mouse, c.direction, view);
        EXPECT_NEAR(got.time_min, c.expected.time_min, 1e-9);
        EXPECT_NEAR(got.time_max, c.expected.time_max, 1e-9);
        // Looser than for time because doubles near 1e9 are spaced about 1e-7 apart, too coarse
        // for 1e-9.
        EXPECT_NEAR(got.freq_min, c.expected.freq_min, 1e-3);
        EXPECT_NEAR(got.freq_max, c.expected.freq_max, 1e-3);
        EXPECT_EQ(got.power_min, -20.0);
        EXPECT_EQ(got.power_max, 5.0);
    }
}

TEST(DragRectBounds, PsdDragChangesFrequencyAndPower) {
    const PortalBounds view(0.0, 100.0, 1.0e9, 1.4e9, -20.0, 0.0);
    struct Case {
        std::int32_t direction;
        PortalBounds expected;
    };
    // Drag (100, 50) to (200, 100) in 400 x 200.
    const std::vector<Case> cases = {
        {0, PortalBounds(0.0, 100.0, 1.1e9, 1.2e9, -10.0, -5.0)},
        {4, PortalBounds(0.0, 100.0, 1.2e9, 1.3e9, -10.0, -5.0)},
        {1, PortalBounds(0.0, 100.0, 1.1e9, 1.2e9, -15.0, -10.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("direction " + std::to_string(c.direction));
        MouseState mouse;
        drag(mouse, {100, 50}, {200, 100}, ImVec2(0, 0), ImVec2(400, 200));
        const PortalBounds got = drag_rect_to_psd_bounds(mouse, c.direction, view);
        EXPECT_EQ(got.time_min, 0.0);
        EXPECT_EQ(got.time_max, 100.0);
        EXPECT_NEAR(got.freq_min, c.expected.freq_min, 1e-3);
        EXPECT_NEAR(got.freq_max, c.expected.freq_max, 1e-3);
        EXPECT_NEAR(got.power_min, c.expected.power_min, 1e-9);
        EXPECT_NEAR(got.power_max, c.expected.power_max, 1e-9);
    }
}

}  // namespace
}  // namespace telmora
