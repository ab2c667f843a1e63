/*
 * Translates mouse and keyboard input over the two views into requests for new bounds, and draws
 * the measuring box and status line. Input methods return at most one request and do not apply it;
 * the caller passes in the current bounds each time. begin_frame has to precede the input methods,
 * since it ages press ownership and clears the readout, and read_cursor has to precede
 * status_line, which prints that readout. Drag, measure and keyboard focus state persists between
 * frames.
 */
#include "client/portal/navigation/portal_navigator.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "client/portal/navigation/view_axes.h"

namespace telmora {

namespace {

// A monotonic clock keeps the intervals between history entries unaffected by changes to the
// system time.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ImVec2 in_view(const PortalNavigator::Placement& view, ImVec2 screen) {
    return ImVec2(screen.x - view.origin.x, screen.y - view.origin.y);
}

SpecAxes axes_of(const PortalNavigator::Placement& view, const PortalBounds& bounds, std::int32_t direction) {
    return spec_axes(direction, bounds, static_cast<float>(view.size.width), static_cast<float>(view.size.height));
}

PsdAxes psd_axes_of(const PortalNavigator::Placement& view, const PortalBounds& bounds, std::int32_t direction) {
    return psd_axes(direction, bounds, static_cast<float>(view.size.width), static_cast<float>(view.size.height));
}

// A character typed this frame, whatever key or keypad produced it.
bool typed(ImWchar wanted) {
    const ImGuiIO& io = ImGui::GetIO();
    for (const ImWchar c : io.InputQueueCharacters) {
        if (c == wanted) return true;
    }
    return false;
}

// Key repeat is on, so holding a key keeps producing requests.
bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); }

constexpr ImU32 kBoxColour = IM_COL32(255, 255, 0, 255);
constexpr ImU32 kShadowColour = IM_COL32(0, 0, 0, 200);

}  // namespace

// The far edges are excluded, so views sharing an edge never both claim a point: at x 100 with
// width 50, 100 is inside and 150 is not.
bool PortalNavigator::Placement::contains(ImVec2 point) const {
    return size.width > 0 && size.height > 0 && point.x >= origin.x && point.y >= origin.y &&
           point.x < origin.x + static_cast<float>(size.width) && point.y < origin.y + static_cast<float>(size.height);
}

PortalNavigator::PortalNavigator(const TMCMetadata& record)
    : limits_(view_limits(record)), collection_start_(record.bounds.time.min) {}

// Gives keyboard navigation back if it is still paused. The context may already be gone at
// shutdown, and ImGui's state cannot be touched without one.
PortalNavigator::~PortalNavigator() {
    if (navigation_paused_ && ImGui::GetCurrentContext() != nullptr) take_keyboard(false);
}

// navigation_paused_ remembers that this object cleared the flag. Repeated calls therefore change
// nothing, and an application that runs without keyboard navigation does not have it switched on
// by the release.
void PortalNavigator::take_keyboard(bool take) {
    ImGuiIO& io = ImGui::GetIO();
    if (take && !navigation_paused_ && (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) != 0) {
        // With this flag set, ImGui would also use the arrow keys to move its own focus between
        // widgets.
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
        ImGui::GetCurrentContext()->NavDisableHighlight = true;
        navigation_paused_ = true;
    } else if (!take && navigation_paused_) {
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        navigation_paused_ = false;
    }
}

void PortalNavigator::begin_frame() {
    // A press the navigator took stays its own through the frame its button went up in.
    if (owns_press_ && left_was_up_) owns_press_ = false;
    // Updated after the ownership test so that the test sees the previous frame. If the button
    // goes up in frame 5, ownership lasts through frame 5 and ends at the start of frame 6.
    left_was_up_ = !ImGui::IsMouseDown(ImGuiMouseButton_Left);
    readout_.reset();
}

void PortalNavigator::record(const PortalBounds& left, ViewChange kind) { history_.record(left, kind, steady_seconds()); }

// Both views call this with their own name, and drag_view_ decides which one the drag belongs to.
// A drag must start over its view but then follows the mouse anywhere until the middle button goes
// up.
std::optional<PortalNavigator::Request> PortalNavigator::middle_drag(DragView view, bool over,
                                                                     const Placement& placement,
                                                                     const PortalBounds& current,
                                                                     std::int32_t direction) {
    if (over && drag_view_ == DragView::none && ImGui::IsMouseClicked(ImGuiMouseButton_Middle, false)) {
        drag_view_ = view;
        drag_press_ = drag_last_ = ImGui::GetMousePos();
        // The bounds are kept because later requests change the current ones while the drag goes
        // on.
        drag_from_ = current;
    }
    if (drag_view_ != view) return std::nullopt;
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Middle)) {
        drag_view_ = DragView::none;
        return std::nullopt;
    }
    const ImVec2 mouse = ImGui::GetMousePos();
    // A mouse at rest makes no request, so holding the button does not ask for the same bounds
    // every frame.
    if (mouse.x == drag_last_.x && mouse.y == drag_last_.y) return std::nullopt;
    drag_last_ = mouse;
    // The distance is total, not per frame: a press at 200 followed by moves to 230 and 250 gives
    // 30 and then 50, both applied to drag_from_.
    const double dx = mouse.x - drag_press_.x;
    const double dy = mouse.y - drag_press_.y;
    // Always from the view at the press, so that the content stays under the mouse.
    if (view == DragView::spec) {
        return Request{pan_spec(drag_from_, axes_of(placement, drag_from_, direction), dx, dy), ViewChange::drag};
    }
    return Request{pan_psd(drag_from_, psd_axes_of(placement, drag_from_, direction), dx, dy), ViewChange::drag};
}

// Handles measuring first, then left clicks, the middle drag and the wheel, returning at the first
// request. Measuring changes only the box and makes no request itself.
std::optional<PortalNavigator::Request> PortalNavigator::spec_input(const Placement& view,
                                                                    const PortalBounds& current,
                                                                    std::int32_t direction, bool window_hovered) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = ImGui::GetMousePos();
    const bool over = window_hovered && view.contains(mouse);
    const SpecAxes axes = axes_of(view, current, direction);
    const ImVec2 p = in_view(view, mouse);

    if (measuring_) {
        // The end point follows the mouse outside the view too. Releasing the button stops the
        // updates but keeps measure_, so the finished box stays on display.
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            measure_->time_end = axes.time_at(p.x, p.y);
            measure_->freq_end = axes.freq_at(p.x, p.y);
        } else {
            measuring_ = false;
        }
    }
    if (over && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) {
        // ImGui reports the second press of a double click as a click as well, so this test must
        // come before the single-click handling.
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            owns_press_ = true;
            measuring_ = false;
            measure_.reset();
            return Request{whole_view(limits_, current), ViewChange::reset};
        }
        // A plain click dismisses the finished box; with Shift it makes way for a new one.
        measure_.reset();
        if (io.KeyShift) {
            owns_press_ = true;
            measuring_ = true;
            const double t = axes.time_at(p.x, p.y);
            const double f = axes.freq_at(p.x, p.y);
            // Both ends start at the press point, so the duration is zero and the drift reads "-"
            // until the mouse moves along time.
            measure_ = MeasureBox{t, f, t, f};
            // The resolution is taken at the press, so zooming later does not change the digits of
            // a finished measurement.
            measure_seconds_per_pixel_ = std::fabs(axes.time.per_pixel());
            measure_hz_per_pixel_ = std::fabs(axes.freq.per_pixel());
        }
    }
    if (auto dragged = middle_drag(DragView::spec, over, view, current, direction)) return dragged;
    // The wheel is ignored during a drag because the next drag request starts from drag_from_ and
    // would discard the zoom.
    if (over && io.MouseWheel != 0.0f && drag_view_ == DragView::none) {
        // Wheel steps compound: 2 gives the step squared, and -1 gives its inverse.
        const double factor = std::pow(kZoomStep, static_cast<double>(io.MouseWheel));
        // Ctrl holds the time span and Shift the frequency span; with both held neither factor
        // differs from 1.
        const double time_factor = io.KeyCtrl ? 1.0 : factor;
        const double freq_factor = io.KeyShift ? 1.0 : factor;
        const PortalBounds zoomed =
            zoom_view(current, axes.time_at(p.x, p.y), axes.freq_at(p.x, p.y), time_factor, freq_factor, limits_);
        // A zoom that changes nothing makes no request.
        if (zoomed != current) return Request{zoomed, ViewChange::wheel};
    }
    return std::nullopt;
}

// Has no measuring of its own, but a left click here still dismisses the spectrogram's box.
std::optional<PortalNavigator::Request> PortalNavigator::psd_input(const Placement& view, const PortalBounds& current,
                                                                   std::int32_t direction, bool window_hovered) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = ImGui::GetMousePos();
    const bool over = window_hovered && view.contains(mouse);
    if (over && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) {
        measure_.reset();
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            owns_press_ = true;
            return Request{whole_view(limits_, current), ViewChange::reset};
        }
    }
    if (auto dragged = middle_drag(DragView::psd, over, view, current, direction)) return dragged;
    if (over && io.MouseWheel != 0.0f && drag_view_ == DragView::none) {
        const PsdAxes axes = psd_axes_of(view, current, direction);
        const ImVec2 p = in_view(view, mouse);
        const double factor = std::pow(kZoomStep, static_cast<double>(io.MouseWheel));
        // The PSD has no time under the cursor, so the time factor is 1 and only frequency is
        // scaled.
        const PortalBounds zoomed = zoom_view(current, 0.0, axes.freq_at(p.x, p.y), 1.0, factor, limits_);
        if (zoomed != current) return Request{zoomed, ViewChange::wheel};
    }
    return std::nullopt;
}

// Runs even when the portal takes no keys, because clicks move the focus and keyboard navigation
// may have to be handed back. Backspace comes first, then Home, arrows and zoom, with one request
// at most.
std::optional<PortalNavigator::Request> PortalNavigator::key_input(const Placement& spec, const Placement& psd,
                                                                   const PortalBounds& current,
                                                                   std::int32_t direction, bool window_hovered) {
    const ImGuiIO& io = ImGui::GetIO();
    for (const ImGuiMouseButton button : {ImGuiMouseButton_Left, ImGuiMouseButton_Right, ImGuiMouseButton_Middle}) {
        if (ImGui::IsMouseClicked(button, false)) {
            const ImVec2 mouse = ImGui::GetMousePos();
            // A click in either view gives the portal the keys after the pointer leaves the
            // window; a click elsewhere takes them away.
            keyboard_focus_ = window_hovered && (spec.contains(mouse) || psd.contains(mouse));
        }
    }
    // Keys typed into a field, or while a dialog is up, are not the portal's.
    const bool takes_keys = (window_hovered || keyboard_focus_) && !io.WantTextInput && !ImGui::IsAnyItemActive() &&
                            !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    // Must stay ahead of the early return, or a pause would outlast the portal's claim to the
    // keys.
    take_keyboard(takes_keys);
    if (!takes_keys) return std::nullopt;
    if (key_pressed(ImGuiKey_Backspace)) {
        // With no earlier view to return to, Backspace still ends the handling for this frame.
        if (auto previous = history_.back()) return Request{*previous, ViewChange::back};
        return std::nullopt;
    }
    if (key_pressed(ImGuiKey_Home)) return Request{whole_view(limits_, current), ViewChange::reset};
    const SpecAxes axes = axes_of(spec, current, direction);
    const double width = spec.size.width;
    const double height = spec.size.height;
    // An arrow shows what lies that way: the content moves the other way.
    double dx = 0.0;
    double dy = 0.0;
    // Opposite arrows in one frame cancel to zero and let the zoom keys be considered.
    if (key_pressed(ImGuiKey_LeftArrow)) dx += kKeyPanFraction * width;
    if (key_pressed(ImGuiKey_RightArrow)) dx -= kKeyPanFraction * width;
    if (key_pressed(ImGuiKey_UpArrow)) dy += kKeyPanFraction * height;
    if (key_pressed(ImGuiKey_DownArrow)) dy -= kKeyPanFraction * height;
    if (dx != 0.0 || dy != 0.0) return Request{pan_spec(current, axes, dx, dy), ViewChange::keys};
    double factor = 1.0;
    // Either character gives a single step, so '=' zooms in without Shift on layouts where it
    // shares a key with '+'.
    if (typed('+') || typed('=')) factor *= kZoomStep;
    if (typed('-')) factor /= kZoomStep;
    if (factor != 1.0) {
        // Keys have no cursor position to zoom around, so the centre is used. Halving before
        // adding keeps the sum from overflowing: 100 and 300 give 50 + 150 = 200.
        const double time_centre = current.time_min / 2.0 + current.time_max / 2.0;
        const double freq_centre = current.freq_min / 2.0 + current.freq_max / 2.0;
        const PortalBounds zoomed = zoom_view(current, time_centre, freq_centre, factor, factor, limits_);
        if (zoomed != current) return Request{zoomed, ViewChange::keys};
    }
    return std::nullopt;
}

// The box is stored in time and frequency, so projecting it through the shown bounds keeps it on
// the same signal after a pan or zoom. It draws into the current ImGui window, which must be open
// at the call.
void PortalNavigator::draw_measure(const Placement& spec, const PortalBounds& shown, std::int32_t direction) const {
    if (!measure_ || spec.size.width <= 0 || spec.size.height <= 0) return;
    const SpecAxes axes = axes_of(spec, shown, direction);
    const auto screen = [&](double time, double freq) {
        const double t = axes.time.pixel(time);
        const double f = axes.freq.pixel(freq);
        return ImVec2(spec.origin.x + static_cast<float>(axes.time_along_x ? t : f),
                      spec.origin.y + static_cast<float>(axes.time_along_x ? f : t));
    };
    const ImVec2 start = screen(measure_->time_start, measure_->freq_start);
    const ImVec2 end = screen(measure_->time_end, measure_->freq_end);
    // The corners are sorted because the drag may run in any direction, while the diagonal below
    // keeps the real ends.
    const ImVec2 low(std::fmin(start.x, end.x), std::fmin(start.y, end.y));
    const ImVec2 high(std::fmax(start.x, end.x), std::fmax(start.y, end.y));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 clip_max(spec.origin.x + static_cast<float>(spec.size.width),
                          spec.origin.y + static_cast<float>(spec.size.height));
    // Intersects with the clip rectangle already in force, and must be matched by the pop at the
    // end.
    draw->PushClipRect(spec.origin, clip_max, true);
    draw->AddRect(ImVec2(low.x + 1.0f, low.y + 1.0f), ImVec2(high.x + 1.0f, high.y + 1.0f), kShadowColour, 0.0f, 0, 2.0f);
    draw->AddRect(low, high, kBoxColour, 0.0f, 0, 1.5f);
    draw->AddLine(start, end, kBoxColour, 1.0f);
    const std::string text = measure_text(*measure_, measure_seconds_per_pixel_, measure_hz_per_pixel_);
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    // Beside the box's far corner, kept inside the picture.
    ImVec2 at(high.x + 6.0f, high.y + 4.0f);
    // The far limits are applied before the near ones, so a label too large for the picture keeps
    // its start visible. With a picture from 100 to 300, a label 80 wide and a corner at 290, x
    // goes from 296 to 216.
    at.x = std::fmin(at.x, clip_max.x - size.x - 4.0f);
    at.y = std::fmin(at.y, clip_max.y - size.y - 4.0f);
    at.x = std::fmax(at.x, spec.origin.x + 2.0f);
    at.y = std::fmax(at.y, spec.origin.y + 2.0f);
    draw->AddRectFilled(ImVec2(at.x - 3.0f, at.y - 2.0f), ImVec2(at.x + size.x + 3.0f, at.y + size.y + 2.0f),
                        kShadowColour, 3.0f);
    draw->AddText(at, kBoxColour, text.c_str());
    draw->PopClipRect();
}

// Uses the bounds and direction stored with the displayed pixels rather than any requested ones,
// so position and power describe the same picture.
void PortalNavigator::read_cursor(const Placement& spec, const Placement& psd, const DisplayArea& area,
                                  bool window_hovered) {
    readout_.reset();
    if (!window_hovered || !area.has_data) return;
    const ImVec2 mouse = ImGui::GetMousePos();
    // Built before the view is known because the PSD readout needs the spectrogram's axes too.
    const SpecAxes axes = axes_of(spec, area.bounds, area.time_direction);
    if (spec.contains(mouse)) {
        const ImVec2 p = in_view(spec, mouse);
        readout_ = read_spec(axes, p.x, p.y, area.spectrum, area.mask);
    } else if (psd.contains(mouse)) {
        const ImVec2 p = in_view(psd, mouse);
        readout_ = read_psd(psd_axes_of(psd, area.bounds, area.time_direction), axes, p.x, p.y, area.spectrum, area.mask);
    }
}

// Matches the framed row that status_line lays out, so space can be reserved before it is drawn.
float PortalNavigator::status_line_height() { return ImGui::GetFrameHeightWithSpacing(); }

std::optional<PortalNavigator::Request> PortalNavigator::status_line(const PortalBounds& current) {
    std::optional<Request> request;
    if (ImGui::Button("Fit")) request = Request{whole_view(limits_, current), ViewChange::reset};
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Show the whole collection (Home, double-click)");
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // The measure is read beside its box.
    const std::string text = readout_ ? readout_text(*readout_, collection_start_) : std::string();
    // The readout is absent when the cursor is off both views or there is no data, and the row
    // then shows the controls.
    if (text.empty()) {
        ImGui::TextDisabled("Wheel: zoom   Middle drag: pan   Shift+drag: measure   Backspace: back");
    } else {
        ImGui::TextUnformatted(text.c_str());
    }
    return request;
}

}  // namespace telmora
