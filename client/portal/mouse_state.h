#pragma once
// Where the user points and presses relative to the view that owns the press.
// One instance per application, handed to every portal each frame; the portal
// writes it and the tools read it, all on the GUI thread. The setters still take
// the mutex and the two flags are atomic, so that writes stay serialised should a
// writer ever run elsewhere; the readers take no lock.

#include <atomic>
#include <cstdint>
#include <mutex>

#include <imgui.h>
#include <opencv2/core/types.hpp>

namespace telmora {

class MouseState {
public:
    void press(ImVec2 position);
    void set_drag_position(ImVec2 position);
    void release();
    void set_released(bool flag);
    // 0 releases ownership.
    void set_owner(std::uint64_t view_id);
    void set_mouse_position(ImVec2 position);
    void set_view_origin(ImVec2 position);
    void set_view_size(float width, float height);

    bool pressed() const { return pressed_.load(); }
    bool released() const { return released_.load(); }
    std::uint64_t owner() const { return owner_; }
    ImVec2 view_size() const { return view_size_; }
    ImVec2 view_origin() const { return view_origin_; }
    ImVec2 press_position() const { return press_position_; }
    ImVec2 press_in_view() const;
    ImVec2 drag_position() const { return drag_position_; }
    ImVec2 mouse_in_view() const;
    ImVec2 drag_delta() const;
    // The rectangle spanned by the press and drag positions, relative to the view
    // origin, whatever the drag direction; ends rounded half to even.
    cv::Rect drag_rect() const;
    // Every edge of the view counts as inside.
    bool contains(ImVec2 point) const;

private:
    ImVec2 press_position_{0.0f, 0.0f};
    ImVec2 drag_position_{0.0f, 0.0f};
    ImVec2 view_origin_{0.0f, 0.0f};
    ImVec2 view_size_{0.0f, 0.0f};
    std::atomic<bool> pressed_{false};
    std::atomic<bool> released_{false};
    ImVec2 mouse_position_{0.0f, 0.0f};
    std::uint64_t owner_ = 0;
    std::mutex mutex_;
};

}  // namespace telmora
