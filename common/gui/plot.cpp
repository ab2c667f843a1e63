/*
 * Implements an immediate-mode plot whose frame runs from begin() to end(), while axis ranges and
 * drag state live on in the object between frames. Axis set-up has to come before the first mouse
 * query or item, because that call goes through finish_setup, which fixes the data area and
 * applies the mouse to the ranges. Items are copied as they arrive. end() then fits the axes if
 * asked and draws background, axes, items, box selection, readout, border and title in that order,
 * so item points are turned into pixels after pan, zoom and fit have settled.
 */
#include "common/gui/plot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/gui/axis_label_placement.h"

namespace telmora::gui {
namespace {

// Gap in pixels between the frame, its texts and the data area; lay_out and draw_axes must use the
// same value for the texts to land in the space reserved for them.
constexpr float kPadding = 5.0f;
// Wheel notches zoom by this factor each; towards the viewer zooms in.
constexpr double kWheelZoom = 0.8;
// A right-drag smaller than this on either side is a click, not a box.
constexpr float kMinBoxPixels = 4.0f;
// Width allowed per x tick label when choosing how many ticks to ask for. Time labels get more
// because the first one of each day also carries its date.
constexpr float kLinearLabelPixels = 90.0f;
constexpr float kTimeLabelPixels = 170.0f;

bool finite_point(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// At 90 pixels per label a 400 pixel axis asks for 4 ticks. The floor of 2 also covers the
// negative height lay_out can pass for a very small frame.
int tick_count(float pixels, float pixels_per_label) {
    return std::max(2, static_cast<int>(pixels / pixels_per_label));
}

// Labels on a vertical axis stack, so their spacing depends on the text height, three lines per
// label, and not on the scale.
float label_pixels(const PlotAxis& axis, bool horizontal) {
    if (!horizontal) return ImGui::GetTextLineHeight() * 3.0f;
    return axis.scale == PlotScale::utc_time ? kTimeLabelPixels : kLinearLabelPixels;
}

// Text reading from bottom to top with its baseline on the right, starting at `pos`
// (its lower left corner once turned).
void add_text_vertical(ImDrawList* draw_list, ImVec2 pos, ImU32 colour, const char* text, const char* text_end) {
    ImFont* font = ImGui::GetFont();
    // Glyph boxes and advances are stored for the font's own size; this brings them to the size in
    // use now.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    for (const char* c = text; c < text_end;) {
        unsigned int code = 0;
        const int length = ImTextCharFromUtf8(&code, c, text_end);
        // Without this a decode that consumes nothing would keep the loop on the same byte.
        if (length <= 0) break;
        c += length;
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(code));
        if (glyph == nullptr) continue;
        // Quarter turn: the glyph's x runs up the screen and its y runs to the right. With scale
        // 1, pos (20, 100) and a box of x 1..7, y 2..10, the corners become (22, 99), (22, 93),
        // (30, 93) and (30, 99), paired below with the unturned texture corners.
        const ImVec2 a(pos.x + glyph->Y0 * scale, pos.y - glyph->X0 * scale);
        const ImVec2 b(pos.x + glyph->Y0 * scale, pos.y - glyph->X1 * scale);
        const ImVec2 c2(pos.x + glyph->Y1 * scale, pos.y - glyph->X1 * scale);
        const ImVec2 d(pos.x + glyph->Y1 * scale, pos.y - glyph->X0 * scale);
        draw_list->PrimReserve(6, 4);
        draw_list->PrimQuadUV(a, b, c2, d, ImVec2(glyph->U0, glyph->V0), ImVec2(glyph->U1, glyph->V0),
                              ImVec2(glyph->U1, glyph->V1), ImVec2(glyph->U0, glyph->V1), colour);
        // The pen moves up the screen, since the text reads from bottom to top.
        pos.y -= glyph->AdvanceX * scale;
    }
}

void extend(double value, double& low, double& high) {
    if (!std::isfinite(value)) return;
    low = std::min(low, value);
    high = std::max(high, value);
}

}  // namespace

bool Plot::begin(const char* title_id, ImVec2 size) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Returning here or at ItemAdd leaves the state of the last drawn frame untouched, including
    // tick_labels() and the ranges.
    if (window->SkipItems) return false;
    id_ = window->GetID(title_id);
    // The pointer is kept, not the text, so the caller's string must stay alive until end() has
    // drawn the title.
    title_ = title_id;
    // Text from "##" on belongs to the ID alone: "Title##id" shows "Title", and "##id" gives an
    // empty title, for which lay_out reserves no row.
    title_end_ = ImGui::FindRenderedTextEnd(title_id);
    const ImVec2 frame_size = ImGui::CalcItemSize(size, 400.0f, 300.0f);
    frame_ = ImRect(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + frame_size.x,
                                                 window->DC.CursorPos.y + frame_size.y));
    // Space in the window is taken before the clipping test, so the content below does not shift
    // when the plot scrolls out of view.
    ImGui::ItemSize(frame_);
    if (!ImGui::ItemAdd(frame_, id_)) return false;
    frame_hovered_ = ImGui::ItemHoverable(frame_, id_);
    // Claims the wheel for this item, so that zooming does not scroll the window as well.
    if (frame_hovered_) ImGui::SetItemUsingMouseWheel();
    // Makes the next finish_setup() do its work again for this frame.
    set_up_ = false;
    items_.clear();
    has_next_fill_ = false;
    has_next_line_ = false;
    // Labels last one frame, so an axis that is not set up has none. Direction and scale are not
    // reset and keep their last values.
    x_.label.clear();
    y_.label.clear();
    return true;
}

void Plot::setup_x_axis(const char* label, int flags, PlotScale scale) {
    x_.label = label != nullptr ? label : "";
    x_.inverted = (flags & PlotAxisFlags_Invert) != 0;
    x_.scale = scale;
    // The flag can raise a fit request but never withdraws one; fit_axes clears it.
    if ((flags & PlotAxisFlags_AutoFit) != 0) fit_x_ = true;
}

// Label and scale matter to the layout, not just to the drawing: the title column and the width of
// the y tick labels decide where the data area starts.
void Plot::setup_y_axis(const char* label, int flags, PlotScale scale) {
    y_.label = label != nullptr ? label : "";
    y_.inverted = (flags & PlotAxisFlags_Invert) != 0;
    y_.scale = scale;
    if ((flags & PlotAxisFlags_AutoFit) != 0) fit_y_ = true;
}

void Plot::set_next_fill_color(const ImVec4& colour) {
    next_fill_ = colour;
    has_next_fill_ = true;
}

void Plot::set_next_line_color(const ImVec4& colour, float weight) {
    next_line_ = colour;
    next_weight_ = weight;
    has_next_line_ = true;
}

void Plot::plot_shaded(const double* xs, const double* upper, const double* lower, int count) {
    finish_setup();
    Item item;
    item.shaded = true;
    // A negative count is taken as zero. All three arrays must hold count values, and they may be
    // reused once the call returns.
    item.xs.assign(xs, xs + std::max(count, 0));
    item.ys.assign(upper, upper + std::max(count, 0));
    item.lower.assign(lower, lower + std::max(count, 0));
    ImVec4 colour = has_next_fill_ ? next_fill_ : ImGui::GetStyleColorVec4(ImGuiCol_PlotHistogram);
    // The style's colour is made half as opaque, so the grid drawn beneath stays visible; a colour
    // set by the caller is used as given.
    if (!has_next_fill_) colour.w *= 0.5f;
    item.colour = ImGui::ColorConvertFloat4ToU32(colour);
    // Used up by this item. A pending line colour is left waiting for the next plot_line.
    has_next_fill_ = false;
    items_.push_back(std::move(item));
}

void Plot::plot_line(const double* xs, const double* ys, int count) {
    finish_setup();
    Item item;
    item.xs.assign(xs, xs + std::max(count, 0));
    item.ys.assign(ys, ys + std::max(count, 0));
    item.colour = ImGui::ColorConvertFloat4ToU32(has_next_line_ ? next_line_
                                                                : ImGui::GetStyleColorVec4(ImGuiCol_PlotLines));
    item.weight = has_next_line_ ? next_weight_ : 1.0f;
    has_next_line_ = false;
    items_.push_back(std::move(item));
}

bool Plot::is_hovered() {
    finish_setup();
    // The frame also holds the labels and title, so being over the frame is not enough.
    return frame_hovered_ && area_.Contains(ImGui::GetIO().MousePos);
}

// In a frame with a pending fit this answers by the range before the fit, because the fit waits
// for all items.
PlotPoint Plot::mouse_position() {
    finish_setup();
    return to_plot(ImGui::GetIO().MousePos);
}

ImVec2 Plot::to_pixels(PlotPoint point) const {
    // Screen y grows downwards, so the bottom of the area is passed as the low end of the y axis.
    // With y range 0..10 and an area from 100 to 300, the value 2.5 lands at 250.
    return ImVec2(static_cast<float>(x_.to_pixel(point.x, area_.Min.x, area_.Max.x)),
                  static_cast<float>(y_.to_pixel(point.y, area_.Max.y, area_.Min.y)));
}

PlotPoint Plot::to_plot(ImVec2 pixels) const {
    return {x_.to_value(pixels.x, area_.Min.x, area_.Max.x), y_.to_value(pixels.y, area_.Max.y, area_.Min.y)};
}

void Plot::finish_setup() {
    if (set_up_) return;
    set_up_ = true;
    // The layout has to come first: hit tests and pixel conversions in handle_input use this
    // frame's area_.
    lay_out();
    handle_input();
}

void Plot::lay_out() {
    const float line = ImGui::GetTextLineHeight();
    const bool has_title = title_end_ != title_;
    const float top = frame_.Min.y + kPadding + (has_title ? line + kPadding : 0.0f);
    // Reserves, from the bottom up, the axis title if there is one and the row of tick labels.
    // With a 13 pixel line and neither title, a 300 pixel frame gets an area from 5 to 277.
    const float bottom = frame_.Max.y - kPadding - (x_.label.empty() ? 0.0f : line + kPadding) - line - kPadding;
    float tick_width = 0.0f;
    // The left edge depends on the widest y label, so the ticks are worked out here once to be
    // measured and again in draw_axes to be drawn.
    for (const PlotTick& tick : y_.ticks(tick_count(bottom - top, label_pixels(y_, false)))) {
        tick_width = std::max(tick_width, ImGui::CalcTextSize(tick.label.c_str()).x);
    }
    const float left = frame_.Min.x + kPadding + (y_.label.empty() ? 0.0f : line + kPadding) + tick_width + kPadding;
    const float right = frame_.Max.x - kPadding;
    // Keeps at least one pixel each way, so the axis mappings have a length to work with even when
    // the texts need more room than the frame has.
    area_ = ImRect(left, top, std::max(right, left + 1.0f), std::max(bottom, top + 1.0f));
}

void Plot::handle_input() {
    ImGuiIO& io = ImGui::GetIO();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 mouse = io.MousePos;
    // Another widget has taken over, or the active ID was cleared, so the drag ends without
    // applying its box.
    if (drag_ != Drag::none && ImGui::GetActiveID() != id_) drag_ = Drag::none;

    const bool in_area = frame_hovered_ && area_.Contains(mouse);
    // The strips below and to the left of the area belong to the axes; the wheel there zooms that
    // axis alone.
    const bool over_x_axis = frame_hovered_ && mouse.x >= area_.Min.x && mouse.x <= area_.Max.x && mouse.y > area_.Max.y;
    const bool over_y_axis = frame_hovered_ && mouse.y >= area_.Min.y && mouse.y <= area_.Max.y && mouse.x < area_.Min.x;

    if (io.MouseWheel != 0.0f && (in_area || over_x_axis || over_y_axis)) {
        // A wheel value of 1 shows 0.8 of the span and -1 shows 1.25 times it, so opposite notches
        // cancel out. The value under the mouse stays in place.
        const double factor = std::pow(kWheelZoom, static_cast<double>(io.MouseWheel));
        const PlotPoint anchor = to_plot(mouse);
        if (in_area || over_x_axis) x_.zoom(factor, anchor.x);
        if (in_area || over_y_axis) y_.zoom(factor, anchor.y);
    }

    if (in_area && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        // Recorded as a request, because the data to fit arrives after this point in the frame.
        fit_x_ = true;
        fit_y_ = true;
    }
    // The movement that brought the mouse to where a drag starts is not part of the drag.
    bool drag_started = false;
    if (in_area && drag_ == Drag::none) {
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) drag_ = Drag::pan;
        // If both buttons go down in the same frame, the box wins.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) drag_ = Drag::box;
        if (drag_ != Drag::none) {
            drag_start_ = mouse;
            drag_started = true;
            // Holding the active ID keeps other widgets from reacting and lets the drag go on
            // outside the area; the check at the top of this method relies on it.
            ImGui::SetActiveID(id_, window);
            ImGui::FocusWindow(window);
        }
    }

    if (drag_ == Drag::pan) {
        const ImVec2 delta = drag_started ? ImVec2(0.0f, 0.0f) : io.MouseDelta;
        // The range moves against the mouse, so the grabbed value follows it. On a 200 pixel wide
        // area showing 0..10, a move of 20 pixels to the right pans by -1, to -1..9. Going through
        // to_value makes inverted axes work too.
        if (delta.x != 0.0f) x_.pan(x_.to_value(mouse.x - delta.x, area_.Min.x, area_.Max.x) -
                                    x_.to_value(mouse.x, area_.Min.x, area_.Max.x));
        if (delta.y != 0.0f) y_.pan(y_.to_value(mouse.y - delta.y, area_.Max.y, area_.Min.y) -
                                    y_.to_value(mouse.y, area_.Max.y, area_.Min.y));
        if (!io.MouseDown[ImGuiMouseButton_Left]) {
            drag_ = Drag::none;
            ImGui::ClearActiveID();
        }
    } else if (drag_ == Drag::box && !io.MouseDown[ImGuiMouseButton_Right]) {
        // Both sides must reach the minimum, so a box of 3 by 50 pixels changes nothing. Both
        // corners are converted before either range changes, and set_range sorts the ends, so the
        // box may be drawn in any direction.
        if (std::abs(mouse.x - drag_start_.x) >= kMinBoxPixels && std::abs(mouse.y - drag_start_.y) >= kMinBoxPixels) {
            const PlotPoint a = to_plot(drag_start_);
            const PlotPoint b = to_plot(mouse);
            x_.set_range(a.x, b.x);
            y_.set_range(a.y, b.y);
        }
        drag_ = Drag::none;
        ImGui::ClearActiveID();
    }
}

void Plot::fit_axes() {
    if (!fit_x_ && !fit_y_) return;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The bounds start reversed; if no finite point turns up they stay so, and the range is left
    // alone below.
    double x_low = kInf, x_high = -kInf, y_low = kInf, y_high = -kInf;
    for (const Item& item : items_) {
        for (std::size_t i = 0; i < item.xs.size(); ++i) {
            const bool upper_ok = finite_point(item.xs[i], item.ys[i]);
            // One finite edge of a band is enough to count: with upper NaN and lower 3, the point
            // still extends x and extends y to 3.
            const bool lower_ok = item.shaded && finite_point(item.xs[i], item.lower[i]);
            if (upper_ok || lower_ok) extend(item.xs[i], x_low, x_high);
            if (upper_ok) extend(item.ys[i], y_low, y_high);
            if (lower_ok) extend(item.lower[i], y_low, y_high);
        }
    }
    if (fit_x_ && x_low <= x_high) x_.set_range(x_low, x_high);
    if (fit_y_ && y_low <= y_high) y_.set_range(y_low, y_high);
    // Requests are dropped even when there was nothing to fit.
    fit_x_ = false;
    fit_y_ = false;
}

void Plot::end() {
    // Needed for a frame that drew no items and asked nothing about the mouse.
    finish_setup();
    fit_axes();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->AddRectFilled(area_.Min, area_.Max, ImGui::GetColorU32(ImGuiCol_FrameBg));
    draw_axes(draw_list);
    draw_list->PushClipRect(area_.Min, area_.Max, true);
    draw_items(draw_list);
    if (drag_ == Drag::box) {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        draw_list->AddRectFilled(drag_start_, mouse, ImGui::GetColorU32(ImGuiCol_Text, 0.15f));
        draw_list->AddRect(drag_start_, mouse, ImGui::GetColorU32(ImGuiCol_Text, 0.6f));
    }
    if (is_hovered()) {
        const PlotPoint mouse = mouse_position();
        // Reads the mouse again after the fit, so the text agrees with what is drawn.
        const std::string text = x_.format(mouse.x) + ", " + y_.format(mouse.y);
        const ImVec2 size = ImGui::CalcTextSize(text.c_str());
        draw_list->AddText(ImVec2(area_.Max.x - size.x - kPadding, area_.Max.y - size.y - kPadding),
                           ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
    }
    draw_list->PopClipRect();
    // Drawn after the clip is lifted, so the items do not cover the border and its outer edge is
    // not cut off.
    draw_list->AddRect(area_.Min, area_.Max, ImGui::GetColorU32(ImGuiCol_Border));
    if (title_end_ != title_) {
        const float width = ImGui::CalcTextSize(title_, title_end_).x;
        draw_list->AddText(ImVec2(frame_.GetCenter().x - width / 2.0f, frame_.Min.y + kPadding),
                           ImGui::GetColorU32(ImGuiCol_Text), title_, title_end_);
    }
}

void Plot::draw_axes(ImDrawList* draw_list) {
    const float line = ImGui::GetTextLineHeight();
    const ImU32 grid = ImGui::GetColorU32(ImGuiCol_Text, 0.15f);
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    draw_list->PushClipRect(frame_.Min, frame_.Max, true);
    tick_labels_.clear();
    // Draws and records a label in one step, so tick_labels() matches what is on screen.
    const auto add_label = [&](const std::string& label, ImVec2 at) {
        draw_list->AddText(at, text, label.c_str());
        const ImVec2 size = ImGui::CalcTextSize(label.c_str());
        tick_labels_.push_back({label, ImRect(at, ImVec2(at.x + size.x, at.y + size.y))});
    };

    // x labels take the row under the area, from the y tick labels' column to the frame's
    // right edge; y labels stay beside the area, clear of that row.
    const std::vector<PlotTick> x_ticks = x_.ticks(tick_count(area_.GetWidth(), label_pixels(x_, true)));
    std::vector<AxisLabelExtent> x_labels;
    for (const PlotTick& tick : x_ticks) {
        const float x = static_cast<float>(x_.to_pixel(tick.value, area_.Min.x, area_.Max.x));
        // Each tick gets its grid line, even if its label finds no room below.
        draw_list->AddLine(ImVec2(x, area_.Min.y), ImVec2(x, area_.Max.y), grid);
        x_labels.push_back({x, ImGui::CalcTextSize(tick.label.c_str()).x});
    }
    // Left edge of the y tick labels' column, past the vertical title if there is one; also the
    // limit for y labels further down.
    const float x_labels_from = frame_.Min.x + kPadding + (y_.label.empty() ? 0.0f : line + kPadding);
    const std::vector<std::optional<double>> x_starts =
        place_axis_labels(x_labels, x_labels_from, frame_.Max.x, ImGui::CalcTextSize("00").x);
    for (std::size_t i = 0; i < x_ticks.size(); ++i) {
        // Results match the ticks by index; an empty one means that label is left out.
        if (!x_starts[i]) continue;
        add_label(x_ticks[i].label, ImVec2(static_cast<float>(*x_starts[i]), area_.Max.y + kPadding));
    }

    const std::vector<PlotTick> y_ticks = y_.ticks(tick_count(area_.GetHeight(), label_pixels(y_, false)));
    std::vector<AxisLabelExtent> y_labels;
    for (const PlotTick& tick : y_ticks) {
        const float y = static_cast<float>(y_.to_pixel(tick.value, area_.Max.y, area_.Min.y));
        draw_list->AddLine(ImVec2(area_.Min.x, y), ImVec2(area_.Max.x, y), grid);
        y_labels.push_back({y, line});
    }
    // Here an extent is a label's height. The upper limit lies a little above the area; the lower
    // one is the area's edge, which keeps labels out of the x row.
    const std::vector<std::optional<double>> y_starts =
        place_axis_labels(y_labels, area_.Min.y - kPadding, area_.Max.y, line / 2.0f);
    for (std::size_t i = 0; i < y_ticks.size(); ++i) {
        if (!y_starts[i]) continue;
        // The column was measured before a fit in this frame could lengthen the labels, and
        // a plot narrower than its labels has no room for them.
        const float width = ImGui::CalcTextSize(y_ticks[i].label.c_str()).x;
        // Right-aligned against the area.
        const float left = area_.Min.x - kPadding - width;
        if (left < x_labels_from || left + width > frame_.Max.x) continue;
        add_label(y_ticks[i].label, ImVec2(left, static_cast<float>(*y_starts[i])));
    }
    if (!x_.label.empty()) {
        const float width = ImGui::CalcTextSize(x_.label.c_str()).x;
        draw_list->AddText(ImVec2(area_.GetCenter().x - width / 2.0f, frame_.Max.y - kPadding - line), text,
                           x_.label.c_str());
    }
    if (!y_.label.empty()) {
        const char* end = y_.label.c_str() + y_.label.size();
        const float width = ImGui::CalcTextSize(y_.label.c_str(), end).x;
        // The text grows upwards from its start, so it begins half its width below the centre.
        add_text_vertical(draw_list, ImVec2(frame_.Min.x + kPadding, area_.GetCenter().y + width / 2.0f), text,
                          y_.label.c_str(), end);
    }
    draw_list->PopClipRect();
}

void Plot::draw_items(ImDrawList* draw_list) const {
    // Texture position of a solid white pixel in the font atlas, so bands can use plain colours
    // without changing texture.
    const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
    std::vector<ImVec2> run;
    for (const Item& item : items_) {
        const std::size_t n = item.xs.size();
        if (item.shaded) {
            // Written as i + 1 < n because n is unsigned: n - 1 would wrap around for an empty
            // item.
            for (std::size_t i = 0; i + 1 < n; ++i) {
                if (!finite_point(item.xs[i], item.ys[i]) || !finite_point(item.xs[i], item.lower[i]) ||
                    !finite_point(item.xs[i + 1], item.ys[i + 1]) || !finite_point(item.xs[i + 1], item.lower[i + 1])) {
                    continue;
                }
                // Two plain triangles: the band may cross itself, which a convex fill would not allow.
                draw_list->PrimReserve(6, 4);
                draw_list->PrimQuadUV(to_pixels({item.xs[i], item.ys[i]}), to_pixels({item.xs[i + 1], item.ys[i + 1]}),
                                      to_pixels({item.xs[i + 1], item.lower[i + 1]}),
                                      to_pixels({item.xs[i], item.lower[i]}), white, white, white, white, item.colour);
            }
            continue;
        }
        run.clear();
        // Goes one step past the last point, so the final run is flushed by the same code as a
        // gap. For ys 1, 2, NaN, 4, 5 this draws two lines; a lone point between gaps draws
        // nothing.
        for (std::size_t i = 0; i <= n; ++i) {
            if (i < n && finite_point(item.xs[i], item.ys[i])) {
                run.push_back(to_pixels({item.xs[i], item.ys[i]}));
                continue;
            }
            if (run.size() >= 2) draw_list->AddPolyline(run.data(), static_cast<int>(run.size()), item.colour, 0, item.weight);
            run.clear();
        }
    }
}

}  // namespace telmora::gui
