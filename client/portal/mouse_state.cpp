/*
 * Stores the latest pointer, press, drag and view geometry, and derives view-relative points and
 * the drag rectangle on request. Nothing derived is cached, so a changed view origin shifts the
 * next result even when the mouse has not moved.
 */
#include "client/portal/mouse_state.h"

#include <algorithm>
#include <cmath>

namespace telmora {

namespace {

// Nearest integer, halves to the even one (the default rounding mode).
int round_half_even(float value) { return static_cast<int>(std::nearbyint(value)); }

}  // namespace

// Leaves drag_position_ alone, so drag_delta and drag_rect combine the new press with the earlier
// drag point until set_drag_position is called.
void MouseState::press(ImVec2 position) {
    std::lock_guard lock(mutex_);
    press_position_ = position;
    pressed_.store(true);
}

void MouseState::set_drag_position(ImVec2 position) {
    std::lock_guard lock(mutex_);
    drag_position_ = position;
}

// Clears only the pressed flag; released_ has its own setter, and the positions stay readable.
void MouseState::release() {
    std::lock_guard lock(mutex_);
    pressed_.store(false);
}

void MouseState::set_released(bool flag) {
    std::lock_guard lock(mutex_);
    released_.store(flag);
}

void MouseState::set_owner(std::uint64_t view_id) {
    std::lock_guard lock(mutex_);
    owner_ = view_id;
}

void MouseState::set_mouse_position(ImVec2 position) {
    std::lock_guard lock(mutex_);
    mouse_position_ = position;
}

void MouseState::set_view_origin(ImVec2 position) {
    std::lock_guard lock(mutex_);
    view_origin_ = position;
}

void MouseState::set_view_size(float width, float height) {
    std::lock_guard lock(mutex_);
    view_size_ = ImVec2(width, height);
}

ImVec2 MouseState::press_in_view() const {
    return ImVec2(press_position_.x - view_origin_.x, press_position_.y - view_origin_.y);
}

ImVec2 MouseState::mouse_in_view() const {
    return ImVec2(mouse_position_.x - view_origin_.x, mouse_position_.y - view_origin_.y);
}

ImVec2 MouseState::drag_delta() const {
    return ImVec2(drag_position_.x - press_position_.x, drag_position_.y - press_position_.y);
}

cv::Rect MouseState::drag_rect() const {
    const float left = std::min(press_position_.x, drag_position_.x) - view_origin_.x;
    const float right = std::max(press_position_.x, drag_position_.x) - view_origin_.x;
    const float top = std::min(press_position_.y, drag_position_.y) - view_origin_.y;
    const float bottom = std::max(press_position_.y, drag_position_.y) - view_origin_.y;
    // The size is rounded from the unrounded span: left 1.5 and right 3.0 give x 2 and width 2.
    return cv::Rect(round_half_even(left), round_half_even(top), round_half_even(right - left),
                    round_half_even(bottom - top));
}

// A view at x 10 with width 100 includes both 10 and 110.
bool MouseState::contains(ImVec2 point) const {
    return point.x >= view_origin_.x && view_size_.x >= point.x - view_origin_.x && point.y >= view_origin_.y &&
           view_size_.y >= point.y - view_origin_.y;
}

}  // namespace telmora
