#pragma once
// The tick set of one axis: nice-number major ticks (1, 2 or 5 times a power of ten)
// over a value range mapped onto a pixel length, minor ticks at every tick unit, and the
// fittings that choose how many labels an axis can hold without collisions.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "client/overlays/major_tick.h"
#include "client/overlays/tick_dimens.h"

namespace telmora {

class AxisTicks {
public:
    AxisTicks(double start, double end, std::uint64_t length, MajorTick first, double step, double unit,
              std::int64_t exponent, std::int32_t kind, std::string pattern, std::shared_ptr<TickDimens> dims);

    // Pixel position of an axis value; `start` at 0, `end` at `length`.
    double to_pixel(double v) const;
    MajorTick major_tick(std::int64_t j) const;
    double minor_value(std::int64_t i) const;

    // Ticks along the bottom edge, labels above them, centred on their ticks. Labels stay
    // within `label_room` (pixels along the edge, clipped to the picture): at its ends they
    // move inward while they still cover their ticks, and a label that cannot stand there
    // whole or clear of its neighbours is left out. The box of every label drawn is added
    // to `label_boxes` when given.
    void draw_horizontal(cv::Mat& image, const TickDimens& dims, const cv::Range& label_room = cv::Range::all(),
                         std::vector<cv::Rect>* label_boxes = nullptr) const;
    // Ticks along the left edge, labels to their right, centred on them; labels placed
    // within `label_room` (pixels down the edge) as above.
    void draw_vertical(cv::Mat& image, const TickDimens& dims, const cv::Range& label_room = cv::Range::all(),
                       std::vector<cv::Rect>* label_boxes = nullptr) const;

    double start;
    double end;
    std::uint64_t length;
    MajorTick first;
    double step;  // signed like end - start
    double unit;  // minor tick distance, signed like the step
    std::int64_t exponent;
    std::int32_t kind;
    std::string pattern;
    std::shared_ptr<TickDimens> dims;

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// Raises std::runtime_error "Developer error: start == end" for an empty range and
// std::invalid_argument for a range with an end that is not finite. Counts below 2 are
// taken as 2.
AxisTicks heckbert_ticks(double start, double end, std::uint64_t length, std::int32_t count, std::int32_t kind,
                         std::shared_ptr<TickDimens> dims);

// A tick set whose labels stand side by side on the axis with at least the width of "00"
// between them.
AxisTicks fit_horizontal_ticks(double start, double end, std::uint64_t length, std::int32_t kind,
                               std::shared_ptr<TickDimens> dims);
// A tick set whose labels stand above one another with a label height of room each.
AxisTicks fit_vertical_ticks(double start, double end, std::uint64_t length, std::int32_t kind,
                             std::shared_ptr<TickDimens> dims);

// Height of a label line: the font height, or more when the font's digits are taller.
int axis_label_height(const TickDimens& dims);
// Least room between neighbouring labels: the width of "00" side by side, half a label
// height above one another.
int horizontal_label_gap(const TickDimens& dims);
int vertical_label_gap(const TickDimens& dims);

// Whether an axis from start to end can carry ticks: both finite and different.
bool is_drawable_axis(double start, double end);

}  // namespace telmora
