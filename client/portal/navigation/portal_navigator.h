#pragma once
// The everyday gestures of a portal, read from the GUI's input each frame:
// - wheel over the spectrogram: zoom both axes about the point under the cursor (Shift:
//   time only, Ctrl: frequency only); over the PSD: zoom frequency;
// - double-click (any tool), Home and the "Fit" button: the whole collection;
// - Backspace: the previous view;
// - middle-button drag: pan, the content following the mouse;
// - arrow keys: pan by a tenth of the view; + and -: zoom about the centre;
// - Shift+drag over the spectrogram: a measuring box with dt, df and the drift rate;
// - the status line under the views: the reading under the cursor.
// The navigator only proposes bounds; the portal applies them by its one road and
// records the view it leaves in the navigator's history. GUI thread only.

#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>
#include <opencv2/core/types.hpp>

#include "client/portal/display_area.h"
#include "client/portal/navigation/cursor_readout.h"
#include "client/portal/navigation/measure_box.h"
#include "client/portal/navigation/view_history.h"
#include "client/portal/navigation/view_zoom.h"
#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

class PortalNavigator {
public:
    // One wheel notch, or one + or - key, zooms by this factor.
    static constexpr double kZoomStep = 1.25;
    // An arrow key moves the view by this part of its width or height.
    static constexpr double kKeyPanFraction = 0.1;

    struct Request {
        PortalBounds bounds;
        ViewChange kind;
    };
    // Where a view's picture is drawn this frame (screen pixels).
    struct Placement {
        ImVec2 origin{0.0f, 0.0f};
        cv::Size size{0, 0};
        bool contains(ImVec2 point) const;
    };

    explicit PortalNavigator(const TMCMetadata& record);
    // Hands the keyboard navigation back when the portal goes while holding it.
    ~PortalNavigator();
    PortalNavigator(const PortalNavigator&) = delete;
    PortalNavigator& operator=(const PortalNavigator&) = delete;

    // Called once at the start of every frame the portal is shown.
    void begin_frame();
    // The spectrogram view's input, read before it is rendered; `current` is the portal's
    // bounds. `window_hovered`: the portal's window takes the mouse.
    std::optional<Request> spec_input(const Placement& view, const PortalBounds& current, std::int32_t direction,
                                      bool window_hovered);
    std::optional<Request> psd_input(const Placement& view, const PortalBounds& current, std::int32_t direction,
                                     bool window_hovered);
    // True while the left press belongs to a gesture (a measuring box, the double-click
    // that reset the view): the tools and layers see no mouse then.
    bool owns_press() const { return owns_press_; }
    // The keys, once per frame, for the portal whose tab is shown.
    std::optional<Request> key_input(const Placement& spec, const Placement& psd, const PortalBounds& current,
                                     std::int32_t direction, bool window_hovered);
    // The measuring box over the spectrogram picture, drawn where `shown` places it.
    void draw_measure(const Placement& spec, const PortalBounds& shown, std::int32_t direction) const;
    // The reading under the cursor, from what the views show (`area` under its owner's lock).
    void read_cursor(const Placement& spec, const Placement& psd, const DisplayArea& area, bool window_hovered);
    // "Fit" and the reading; a press of "Fit" asks for the whole collection.
    std::optional<Request> status_line(const PortalBounds& current);
    // The height the status line takes below the views.
    static float status_line_height();

    // The portal records every view it leaves.
    void record(const PortalBounds& left, ViewChange kind);

    const std::optional<CursorReadout>& readout() const { return readout_; }
    const std::optional<MeasureBox>& measure() const { return measure_; }
    std::size_t history_size() const { return history_.size(); }

private:
    enum class DragView { none, spec, psd };

    // A middle-button press `over` the view starts a drag there; its pan follows while the
    // button is held, always from the view at the press.
    std::optional<Request> middle_drag(DragView view, bool over, const Placement& placement,
                                       const PortalBounds& current, std::int32_t direction);
    // ImGui's keyboard navigation would move a highlight through the controls while the
    // arrows pan the view: it pauses while the portal takes the keys.
    void take_keyboard(bool take);

    ViewLimits limits_;
    double collection_start_ = 0.0;
    ViewHistory history_;
    bool owns_press_ = false;
    bool left_was_up_ = true;
    // Keys act while the mouse is over the portal, and after a click in a view until a
    // click elsewhere.
    bool keyboard_focus_ = false;
    bool navigation_paused_ = false;
    DragView drag_view_ = DragView::none;
    ImVec2 drag_press_{0.0f, 0.0f};
    ImVec2 drag_last_{0.0f, 0.0f};
    PortalBounds drag_from_;
    bool measuring_ = false;
    std::optional<MeasureBox> measure_;
    double measure_seconds_per_pixel_ = 0.0;
    double measure_hz_per_pixel_ = 0.0;
    std::optional<CursorReadout> readout_;
};

}  // namespace telmora
