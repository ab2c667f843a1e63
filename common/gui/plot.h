#pragma once
// A two-axis plot widget drawn with ImGui: shaded bands and polylines in plot units,
// labelled linear or UTC time axes, and the usual mouse controls (left-drag pans,
// right-drag zooms to a box, the wheel zooms over an axis or the area, double-click
// fits the data). The caller owns one Plot per plot shown and calls, every frame:
//
//   if (plot.begin("Title##id", ImVec2(-1, height))) {
//       plot.setup_x_axis("x", flags);
//       plot.setup_y_axis("t", flags | PlotAxisFlags_Invert, PlotScale::utc_time);
//       plot.set_next_fill_color(colour);
//       plot.plot_shaded(xs, upper, lower, n);
//       if (plot.is_hovered()) { PlotPoint p = plot.mouse_position(); ... }
//       plot.end();
//   }

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "common/gui/plot_axis.h"

namespace telmora::gui {

enum PlotAxisFlags_ : int {
    PlotAxisFlags_None = 0,
    // Runs the axis from top to bottom (y) or right to left (x).
    PlotAxisFlags_Invert = 1 << 10,
    // Fits the axis to the data drawn in this frame, once: pass it for one frame.
    PlotAxisFlags_AutoFit = 1 << 11,
};

struct PlotPoint {
    double x = 0.0;
    double y = 0.0;
};

class Plot {
public:
    // Lays the plot out as one item of `size` (negative sizes count from the
    // available space, zero takes a default). Returns false when it is clipped
    // away; then nothing else may be called this frame, end() included.
    bool begin(const char* title_id, ImVec2 size);

    // Axis set-up for this frame, before any item. Flags are PlotAxisFlags_ values.
    void setup_x_axis(const char* label, int flags = 0, PlotScale scale = PlotScale::linear);
    void setup_y_axis(const char* label, int flags = 0, PlotScale scale = PlotScale::linear);

    // Colours for the next item only (the style's defaults otherwise).
    void set_next_fill_color(const ImVec4& colour);
    void set_next_line_color(const ImVec4& colour, float weight = 1.0f);

    // The band between (xs[i], upper[i]) and (xs[i], lower[i]), filled between
    // neighbouring points. Segments touching a non-finite value are left out.
    void plot_shaded(const double* xs, const double* upper, const double* lower, int count);
    // A line through (xs[i], ys[i]); it breaks at non-finite points.
    void plot_line(const double* xs, const double* ys, int count);

    // True while the mouse is over the data area and nothing else has it.
    bool is_hovered();
    // The mouse position in plot units.
    PlotPoint mouse_position();

    // Fits axes on request, draws everything and closes the item.
    void end();

    // The visible ranges; callers may set them between frames.
    PlotAxis& x_axis() { return x_; }
    PlotAxis& y_axis() { return y_; }
    // Screen rectangle of the data area as last laid out, and of the whole item.
    const ImRect& plot_area() const { return area_; }
    const ImRect& frame_area() const { return frame_; }

    // A tick label as the last end() drew it, with its screen rectangle.
    struct TickLabel {
        std::string text;
        ImRect rect;
    };
    const std::vector<TickLabel>& tick_labels() const { return tick_labels_; }

    // Screen position of a point in plot units for the current layout.
    ImVec2 to_pixels(PlotPoint point) const;
    PlotPoint to_plot(ImVec2 pixels) const;

private:
    struct Item {
        bool shaded = false;
        std::vector<double> xs;
        std::vector<double> ys;
        std::vector<double> lower;
        ImU32 colour = 0;
        float weight = 1.0f;
    };
    enum class Drag { none, pan, box };

    void finish_setup();
    void lay_out();
    void handle_input();
    void fit_axes();
    void draw_axes(ImDrawList* draw_list);
    void draw_items(ImDrawList* draw_list) const;

    PlotAxis x_;
    PlotAxis y_;
    ImGuiID id_ = 0;
    ImRect frame_;
    ImRect area_;
    const char* title_ = nullptr;
    const char* title_end_ = nullptr;
    bool set_up_ = false;
    bool frame_hovered_ = false;
    bool fit_x_ = false;
    bool fit_y_ = false;
    bool has_next_fill_ = false;
    bool has_next_line_ = false;
    ImVec4 next_fill_;
    ImVec4 next_line_;
    float next_weight_ = 1.0f;
    std::vector<Item> items_;
    std::vector<TickLabel> tick_labels_;
    Drag drag_ = Drag::none;
    ImVec2 drag_start_;
};

}  // namespace telmora::gui
