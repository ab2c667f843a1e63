#include "client/overlays/axes_drawing.h"

#include "client/overlays/axis_ticks.h"

namespace telmora {

namespace {

constexpr double kHzToMHz = 1.0e-6;

void horizontal_axis(double start, double end, std::int32_t kind, cv::Mat& image,
                     const std::shared_ptr<TickDimens>& dims, std::vector<cv::Rect>& label_boxes) {
    if (image.cols <= 0 || !is_drawable_axis(start, end)) return;
    fit_horizontal_ticks(start, end, static_cast<std::uint64_t>(image.cols), kind, dims)
        .draw_horizontal(image, *dims, &label_boxes);
}

void vertical_axis(double start, double end, std::int32_t kind, cv::Mat& image,
                   const std::shared_ptr<TickDimens>& dims, std::vector<cv::Rect>& label_boxes) {
    if (image.rows <= 0 || !is_drawable_axis(start, end)) return;
    fit_vertical_ticks(start, end, static_cast<std::uint64_t>(image.rows), kind, dims)
        .draw_vertical(image, *dims, &label_boxes);
}

}  // namespace

void draw_spec_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                    const std::shared_ptr<TickDimens>& dims, std::vector<cv::Rect>* label_boxes) {
    if (!dims || image.empty()) return;
    std::vector<cv::Rect> own_boxes;
    std::vector<cv::Rect>& boxes = label_boxes != nullptr ? *label_boxes : own_boxes;
    const bool time_up = TimeDirection::is_time_ascending(direction);
    const bool freq_up = TimeDirection::is_freq_ascending(direction);
    const double t0 = time_up ? bounds.time_min : bounds.time_max;
    const double t1 = time_up ? bounds.time_max : bounds.time_min;
    const double f0 = (freq_up ? bounds.freq_min : bounds.freq_max) * kHzToMHz;
    const double f1 = (freq_up ? bounds.freq_max : bounds.freq_min) * kHzToMHz;
    if (TimeDirection::is_vertical(direction)) {
        vertical_axis(t0, t1, MajorTick::kTime, image, dims, boxes);
        horizontal_axis(f0, f1, MajorTick::kNumber, image, dims, boxes);
    } else {
        horizontal_axis(t0, t1, MajorTick::kTime, image, dims, boxes);
        vertical_axis(f0, f1, MajorTick::kNumber, image, dims, boxes);
    }
}

void draw_psd_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                   const std::shared_ptr<TickDimens>& dims, std::vector<cv::Rect>* label_boxes) {
    if (!dims || image.empty()) return;
    std::vector<cv::Rect> own_boxes;
    std::vector<cv::Rect>& boxes = label_boxes != nullptr ? *label_boxes : own_boxes;
    const bool freq_up = TimeDirection::is_freq_ascending(direction);
    const double f0 = (freq_up ? bounds.freq_min : bounds.freq_max) * kHzToMHz;
    const double f1 = (freq_up ? bounds.freq_max : bounds.freq_min) * kHzToMHz;
    if (TimeDirection::is_vertical(direction)) {
        horizontal_axis(f0, f1, MajorTick::kNumber, image, dims, boxes);
        vertical_axis(bounds.power_max, bounds.power_min, MajorTick::kNumber, image, dims, boxes);
    } else {
        vertical_axis(f0, f1, MajorTick::kNumber, image, dims, boxes);
        horizontal_axis(bounds.power_min, bounds.power_max, MajorTick::kNumber, image, dims, boxes);
    }
}

}  // namespace telmora
