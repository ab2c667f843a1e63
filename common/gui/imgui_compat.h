#pragma once
// Stand-ins for the few ImGui features the packaged ImGui 1.86 does not have.
// - Docking and multi-viewports do not exist in 1.86: the configuration keeps its
//   `imgui.enable_viewports` setting and its style consequences, but the
//   configuration flags are not set (windows stay inside the main window).
// - Hover delays (ImGuiHoveredFlags_DelayShort) arrived after 1.86: emulated here
//   by timing how long the same item has stayed hovered.

#include <imgui.h>
#include <imgui_internal.h>

namespace telmora::imgui_compat {

inline constexpr bool kHasDocking = false;
inline constexpr bool kHasViewports = false;

// Seconds an item must stay hovered before a "short delay" tooltip shows.
inline constexpr double kHoverDelayShort = 0.15;

inline void enable_docking(ImGuiIO& /*io*/) {}
inline void enable_viewports(ImGuiIO& /*io*/) {}

namespace detail {
struct HoverTimer {
    ImGuiID id = 0;
    int last_frame = -1;
    double start_time = 0.0;
};
inline HoverTimer hover_timer;
}  // namespace detail

// True when the last item has been hovered without a break for at least `delay` seconds.
// Items without an id (texts) are told apart by their rectangle. One item is
// timed at a time, as only one item can be under the mouse.
inline bool is_item_hovered_for(double delay, ImGuiHoveredFlags flags = 0) {
    if (!ImGui::IsItemHovered(flags)) return false;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiID id = g.LastItemData.ID;
    if (id == 0) id = g.CurrentWindow->GetIDFromRectangle(g.LastItemData.Rect);
    auto& timer = detail::hover_timer;
    const int frame = ImGui::GetFrameCount();
    const bool continued = timer.id == id && (timer.last_frame == frame || timer.last_frame == frame - 1);
    if (!continued) {
        timer.id = id;
        timer.start_time = ImGui::GetTime();
    }
    timer.last_frame = frame;
    return ImGui::GetTime() - timer.start_time >= delay;
}

inline bool is_item_hovered_short_delay() { return is_item_hovered_for(kHoverDelayShort); }

}  // namespace telmora::imgui_compat
