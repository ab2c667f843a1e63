/*
 * Turns a portal's bounds and direction into one axis along the bottom edge and one along the
 * left, and draws both onto the image. The two public functions decide which quantity goes on
 * which edge and which end it starts from; draw_edges then fits the ticks and keeps each axis's
 * labels out of the other's space. A descending axis is simply one whose start is greater than its
 * end.
 */
#include "client/overlays/axes_drawing.h"

#include "client/overlays/axis_ticks.h"

namespace telmora {

namespace {

constexpr double kHzToMHz = 1.0e-6;

// The range shown along each edge of a picture: the bottom edge's axis runs from `start`
// to `end` left to right, the left edge's from top to bottom.
struct EdgeAxis {
    double start;
    double end;
    std::int32_t kind;
    // The tick fitting throws for an empty or non-finite range, so such an axis is filtered out
    // here.
    bool drawn(int length) const { return length > 0 && is_drawable_axis(start, end); }
};

// Each axis keeps its labels off the other's ticks and labels: the bottom labels start
// past the ticks of the left edge, and the left labels end above the bottom axis's band of
// ticks and labels.
void draw_edges(const EdgeAxis& bottom, const EdgeAxis& left, bool left_first, cv::Mat& image,
                const std::shared_ptr<TickDimens>& dims, AxisLabelBoxes& label_boxes) {
    const TickDimens& d = *dims;
    const bool has_bottom = bottom.drawn(image.cols);
    const bool has_left = left.drawn(image.rows);
    // With a tick of 10, a margin of 5, a label height of 12 and a gap of 6 the band is 33 pixels,
    // so in a picture of 512 rows the left labels end by row 479. In a picture lower than the band
    // the end turns negative and is later clamped to an empty range.
    const int bottom_band = d.majorTickLength + d.labelMargin + axis_label_height(d) + vertical_label_gap(d);
    const cv::Range bottom_room(has_left ? d.majorTickLength + d.labelMargin : 0, image.cols);
    const cv::Range left_room(0, has_bottom ? image.rows - bottom_band : image.rows);
    const auto draw_bottom = [&] {
        if (!has_bottom) return;
        fit_horizontal_ticks(bottom.start, bottom.end, static_cast<std::uint64_t>(image.cols), bottom.kind, dims)
            .draw_horizontal(image, d, bottom_room, &label_boxes.bottom);
    };
    const auto draw_left = [&] {
        if (!has_left) return;
        fit_vertical_ticks(left.start, left.end, static_cast<std::uint64_t>(image.rows), left.kind, dims)
            .draw_vertical(image, d, left_room, &label_boxes.left);
    };
    if (left_first) {
        draw_left();
        draw_bottom();
    } else {
        draw_bottom();
        draw_left();
    }
}

}  // namespace

void draw_spec_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                    const std::shared_ptr<TickDimens>& dims, AxisLabelBoxes* label_boxes) {
    if (!dims || image.empty()) return;
    AxisLabelBoxes own_boxes;
    AxisLabelBoxes& boxes = label_boxes != nullptr ? *label_boxes : own_boxes;
    const bool time_up = TimeDirection::is_time_ascending(direction);
    const bool freq_up = TimeDirection::is_freq_ascending(direction);
    const EdgeAxis time{time_up ? bounds.time_min : bounds.time_max, time_up ? bounds.time_max : bounds.time_min,
                        MajorTick::kTime};
    // Scaled before the fitting so that the steps are round in MHz: a bound of 100000000 becomes
    // 100.
    const EdgeAxis freq{(freq_up ? bounds.freq_min : bounds.freq_max) * kHzToMHz,
                        (freq_up ? bounds.freq_max : bounds.freq_min) * kHzToMHz, MajorTick::kNumber};
    // Time is drawn first and frequency over it in both orientations.
    if (TimeDirection::is_vertical(direction)) {
        draw_edges(freq, time, true, image, dims, boxes);
    } else {
        draw_edges(time, freq, false, image, dims, boxes);
    }
}

void draw_psd_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                   const std::shared_ptr<TickDimens>& dims, AxisLabelBoxes* label_boxes) {
    if (!dims || image.empty()) return;
    AxisLabelBoxes own_boxes;
    AxisLabelBoxes& boxes = label_boxes != nullptr ? *label_boxes : own_boxes;
    const bool freq_up = TimeDirection::is_freq_ascending(direction);
    const EdgeAxis freq{(freq_up ? bounds.freq_min : bounds.freq_max) * kHzToMHz,
                        (freq_up ? bounds.freq_max : bounds.freq_min) * kHzToMHz, MajorTick::kNumber};
    // Frequency is drawn first here, then power, which grows upwards on the left edge and to the
    // right on the bottom edge.
    if (TimeDirection::is_vertical(direction)) {
        draw_edges(freq, EdgeAxis{bounds.power_max, bounds.power_min, MajorTick::kNumber}, false, image, dims, boxes);
    } else {
        draw_edges(EdgeAxis{bounds.power_min, bounds.power_max, MajorTick::kNumber}, freq, true, image, dims, boxes);
    }
}

}  // namespace telmora
