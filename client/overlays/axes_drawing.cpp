#include "client/overlays/axes_drawing.h"

#include "client/overlays/axis_ticks.h"

namespace telmora {

namespace {

constexpr double kHzToMHz = 1.0e-6;

void horizontal_axis(double start, double end, std::int32_t kind, cv::Mat& image,
                     const std::shared_ptr<TickDimens>& dims) {
    if (image.cols <= 0 || !is_drawable_axis(start, end)) return;
    fit_horizontal_ticks(start, end, static_cast<std::uint64_t>(image.cols), kind, dims).draw_horizontal(image, *dims);
}

void vertical_axis(double start, double end, std::int32_t kind, cv::Mat& image,
                   const std::shared_ptr<TickDimens>& dims) {
    if (image.rows <= 0 || !is_drawable_axis(start, end)) return;
    fit_vertical_ticks(start, end, static_cast<std::uint64_t>(image.rows), kind, dims).draw_vertical(image, *dims);
}

}  // namespace

void draw_spec_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                    const std::shared_ptr<TickDimens>& dims) {
    if (!dims || image.empty()) return;
    const bool time_up = TimeDirection::is_time_ascending(direction);
    const bool freq_up = TimeDirection::is_freq_ascending(direction);
    const double t0 = time_up ? bounds.time_min : bounds.time_max;
    const double t1 = time_up ? bounds.time_max : bounds.time_min;
    const double f0 = (freq_up ? bounds.freq_min : bounds.freq_max) * kHzToMHz;
    const double f1 = (freq_up ? bounds.freq_max : bounds.freq_min) * kHzToMHz;
    if (TimeDirection::is_vertical(direction)) {
        vertical_axis(t0, t1, MajorTick::kTime, image, dims);
        horizontal_axis(f0, f1, MajorTick::kNumber, image, dims);
    } else {
        horizontal_axis(t0, t1, MajorTick::kTime, image, dims);
        vertical_axis(f0, f1, MajorTick::kNumber, image, dims);
    }
}

void draw_psd_axes(std::int32_t direction, const PortalBounds& bounds, cv::Mat& image,
                   const std::shared_ptr<TickDimens>& dims) {
    if (!dims || image.empty()) return;
    const bool freq_up = TimeDirection::is_freq_ascending(direction);
    const double f0 = (freq_up ? bounds.freq_min : bounds.freq_max) * kHzToMHz;
    const double f1 = (freq_up ? bounds.freq_max : bounds.freq_min) * kHzToMHz;
    if (TimeDirection::is_vertical(direction)) {
        horizontal_axis(f0, f1, MajorTick::kNumber, image, dims);
        vertical_axis(bounds.power_max, bounds.power_min, MajorTick::kNumber, image, dims);
    } else {
        vertical_axis(f0, f1, MajorTick::kNumber, image, dims);
        horizontal_axis(bounds.power_min, bounds.power_max, MajorTick::kNumber, image, dims);
    }
}

}  // namespace telmora
