/*
 * Chooses round tick values for a range and draws the ticks and labels along the bottom or left
 * edge of an image. The fitting functions estimate how many labels there is room for, and
 * heckbert_ticks derives the step, the unit and the first tick from that count; the resulting
 * object maps values to pixels and draws itself. Major ticks lie one step apart, minor ticks one
 * unit. On a descending range step and unit are negative, while pixel positions still grow along
 * the edge.
 */
#include "client/overlays/axis_ticks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "common/gui/axis_label_placement.h"
#include "common/logging.h"

namespace telmora {

namespace {

// Drawing loops stop after this many ticks whatever the range.
constexpr std::int64_t kMaxMinorTicks = 500;
constexpr std::int64_t kMaxMajorTicks = 50;

// Pixel coordinates truncated to integers, kept far inside the int range so that OpenCV
// clips ticks that lie outside the image.
int to_pixel_coordinate(double position) {
    // Converting a double outside the int range is undefined, so the clamp has to come before the
    // cast. The limit, 16777216, leaves ample room for adding tick widths.
    constexpr double kLimit = 1 << 24;
    return static_cast<int>(std::clamp(position, -kLimit, kLimit));
}

int widest_label(const AxisTicks& ticks, const TickDimens& dims) {
    int widest = 0;
    for (std::int64_t j = 0; j <= kMaxMajorTicks; ++j) {
        const MajorTick tick = ticks.major_tick(j);
        // Written as a negation so that a position that is not a number ends the loop too.
        if (!(ticks.to_pixel(tick.value) <= static_cast<double>(ticks.length))) break;
        widest = std::max(widest, dims.text_size(tick.label()).width);
    }
    return widest;
}

// The part of `room` that lies on an edge `length` pixels long.
cv::Range on_edge(const cv::Range& room, int length) {
    // For an edge of 600 pixels a room of 15 to 800 becomes 15 to 600.
    return cv::Range(std::clamp(room.start, 0, length), std::clamp(room.end, 0, length));
}

// Where the labels of the major ticks at `ticks` (pixels along the edge) start, or -1 for
// a label left out.
std::vector<int> label_starts(const std::vector<int>& ticks, const std::vector<int>& lengths, const cv::Range& room,
                              int gap) {
    std::vector<gui::AxisLabelExtent> extents;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        extents.push_back({static_cast<double>(ticks[i]), static_cast<double>(lengths[i])});
    }
    std::vector<int> starts;
    // Rounding down keeps a label that fits the room inside it.
    for (const auto& start : gui::place_axis_labels(extents, room.start, room.end, gap)) {
        starts.push_back(start ? static_cast<int>(std::floor(*start)) : -1);
    }
    return starts;
}

}  // namespace

AxisTicks::AxisTicks(double start_, double end_, std::uint64_t length_, MajorTick first_, double step_, double unit_,
                     std::int64_t exponent_, std::int32_t kind_, std::string pattern_,
                     std::shared_ptr<TickDimens> dims_)
    : start(start_), end(end_), length(length_), first(std::move(first_)), step(step_), unit(unit_),
      exponent(exponent_), kind(kind_), pattern(std::move(pattern_)), dims(std::move(dims_)),
      logger_(named_logger_or_silent("Heckbert")) {}

double AxisTicks::to_pixel(double v) const {
    // Needs start and end to differ. The signs cancel on a descending axis: from 100 to 90 over
    // 500 pixels, 97.5 lies at -2.5 / -10 * 500 = 125.
    return (v - start) / (end - start) * static_cast<double>(length);
}

MajorTick AxisTicks::major_tick(std::int64_t j) const {
    // Multiplied out from the first tick rather than added up step by step, so rounding errors do
    // not accumulate.
    return MajorTick(first.value + static_cast<double>(j) * step, step, exponent, kind, pattern);
}

double AxisTicks::minor_value(std::int64_t i) const {
    // Counting begins one step before the first major tick, which fills the stretch ahead of it:
    // with a step of 5 and a unit of 1, i = 5 falls on that major tick.
    return first.value - step + static_cast<double>(i) * unit;
}

void AxisTicks::draw_horizontal(cv::Mat& image, const TickDimens& d, const cv::Range& label_room,
                                std::vector<cv::Rect>* label_boxes) const {
    const int rows = image.rows;
    for (std::int64_t i = -1; i < kMaxMinorTicks; ++i) {
        const double x = to_pixel(minor_value(i));
        // Positions grow with i whichever way the values run, so nothing after the first tick past
        // the edge can be visible.
        if (x > image.cols) break;
        const int px = to_pixel_coordinate(x);
        cv::rectangle(image, cv::Point(px + d.minorTickWidth / 2, rows),
                      cv::Point(px - d.minorTickWidth / 2, rows - d.minorTickLength), d.color, -1, d.lineType);
    }
    std::vector<std::string> labels;
    std::vector<cv::Size> sizes;
    std::vector<int> ticks;
    std::vector<int> widths;
    for (std::int64_t j = -1; j < kMaxMajorTicks; ++j) {
        const MajorTick tick = major_tick(j);
        const double x = to_pixel(tick.value);
        if (x > image.cols) break;
        const int px = to_pixel_coordinate(x);
        cv::rectangle(image, cv::Point(px + d.majorTickWidth / 2, rows),
                      cv::Point(px - d.majorTickWidth / 2, rows - d.majorTickLength), d.color, -1, d.lineType);
        // Ticks just outside the picture are drawn clipped but keep no label.
        if (x < 0.0) continue;
        // The four lists are filled together, and only for ticks that may carry a label, so one
        // index refers to the same tick in all of them.
        labels.push_back(tick.label());
        sizes.push_back(d.text_size(labels.back()));
        ticks.push_back(px);
        widths.push_back(sizes.back().width);
    }
    const int baseline = rows - d.labelMargin - d.majorTickLength;
    const std::vector<int> starts =
        label_starts(ticks, widths, on_edge(label_room, image.cols), horizontal_label_gap(d));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A label is dropped when the placement found no room for it or when its text would rise
        // above the top of the image.
        if (starts[i] < 0 || baseline - sizes[i].height < 0) continue;
        d.put_text(image, labels[i], cv::Point(starts[i], baseline));
        if (label_boxes != nullptr) {
            label_boxes->emplace_back(starts[i], baseline - sizes[i].height, sizes[i].width, sizes[i].height);
        }
    }
}

// Works like the horizontal case with rows in place of columns: the labels are spaced by their
// heights, and one too wide for the image is dropped.
void AxisTicks::draw_vertical(cv::Mat& image, const TickDimens& d, const cv::Range& label_room,
                              std::vector<cv::Rect>* label_boxes) const {
    for (std::int64_t i = -1; i < kMaxMinorTicks; ++i) {
        const double y = to_pixel(minor_value(i));
        if (y > image.rows) break;
        const int py = to_pixel_coordinate(y);
        cv::rectangle(image, cv::Point(0, py + d.minorTickWidth / 2),
                      cv::Point(d.minorTickLength, py - d.minorTickWidth / 2), d.color, -1, d.lineType);
    }
    std::vector<std::string> labels;
    std::vector<cv::Size> sizes;
    std::vector<int> ticks;
    std::vector<int> heights;
    for (std::int64_t j = -1; j < kMaxMajorTicks; ++j) {
        const MajorTick tick = major_tick(j);
        const double y = to_pixel(tick.value);
        if (y > image.rows) break;
        const int py = to_pixel_coordinate(y);
        cv::rectangle(image, cv::Point(0, py + d.majorTickWidth / 2),
                      cv::Point(d.majorTickLength, py - d.majorTickWidth / 2), d.color, -1, d.lineType);
        if (y < 0.0) continue;
        labels.push_back(tick.label());
        sizes.push_back(d.text_size(labels.back()));
        ticks.push_back(py);
        heights.push_back(sizes.back().height);
    }
    const int left = d.labelMargin + d.majorTickLength;
    const std::vector<int> tops = label_starts(ticks, heights, on_edge(label_room, image.rows), vertical_label_gap(d));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (tops[i] < 0 || left + sizes[i].width > image.cols) continue;
        // The placement yields the top of the label while the text is positioned by its bottom,
        // hence the added height.
        d.put_text(image, labels[i], cv::Point(left, tops[i] + sizes[i].height));
        if (label_boxes != nullptr) label_boxes->emplace_back(left, tops[i], sizes[i].width, sizes[i].height);
    }
}

int axis_label_height(const TickDimens& dims) { return std::max(dims.fontHeight, dims.text_size("5").height); }

int horizontal_label_gap(const TickDimens& dims) { return dims.text_size("00").width; }

int vertical_label_gap(const TickDimens& dims) { return axis_label_height(dims) / 2; }

bool is_drawable_axis(double start, double end) {
    return std::isfinite(start) && std::isfinite(end) && start != end;
}

// Rounds the range up to 1, 2, 5 or 10 times a power of ten, divides it by count - 1 and rounds
// the result to such a multiple again. From 0 to 37 with a count of 9, the range becomes 50, the
// raw step 6.25, the step 5 and the unit 1, giving major ticks at 0, 5 and so on up to 35.
AxisTicks heckbert_ticks(double start, double end, std::uint64_t length, std::int32_t count, std::int32_t kind,
                         std::shared_ptr<TickDimens> dims) {
    if (start == end) throw std::runtime_error("Developer error: start == end");
    if (!std::isfinite(start) || !std::isfinite(end)) {
        throw std::invalid_argument("Developer error: axis from " + std::to_string(start) + " to " +
                                    std::to_string(end) + " is not finite");
    }
    // One tick cannot span a range: at least both ends are marked.
    count = std::max(count, 2);

    const double range = std::fabs(end - start);
    const double e1 = std::floor(std::log10(range));
    const double f = range / std::pow(10.0, e1);
    const double range_multiplier = f <= 1.0 ? 1.0 : f <= 2.0 ? 2.0 : f <= 5.0 ? 5.0 : 10.0;
    const double nice_range = range_multiplier * std::pow(10.0, e1) * (end - start > 0 ? 1.0 : -1.0);

    const double raw_step = nice_range / static_cast<double>(count - 1);
    // The sign is set aside for the logarithm and put back through the unit, so a descending axis
    // steps downwards.
    const double s2 = raw_step > 0 ? 1.0 : -1.0;
    const auto exponent = static_cast<std::int64_t>(std::floor(std::log10(std::fabs(raw_step))));
    const double f2 = std::fabs(raw_step) / std::pow(10.0, static_cast<double>(exponent));
    // This rounds to a nearby multiple, not always up, so the count is a wish and not a limit: 0
    // to 50 with a count of 9 also gets a step of 5, and so 11 ticks.
    const double step_multiplier = f2 < 1.5 ? 1.0 : f2 < 3.0 ? 2.0 : f2 < 7.0 ? 5.0 : 10.0;
    const double unit = std::pow(10.0, static_cast<double>(exponent)) * s2;
    const double step = step_multiplier * unit;

    std::string pattern;
    if (kind == MajorTick::kTime) pattern = time_label_pattern(start, end);
    // Rounding down puts the first tick at or before the axis's start in both directions: a start
    // of 99 with a step of -2 gives floor(-49.5) * -2 = 100, which comes before 99 on a descending
    // axis.
    MajorTick first(std::floor(start / step) * step, step, exponent, kind, pattern);
    return AxisTicks(start, end, length, std::move(first), step, unit, exponent, kind, std::move(pattern),
                     std::move(dims));
}

AxisTicks fit_horizontal_ticks(double start, double end, std::uint64_t length, std::int32_t kind,
                               std::shared_ptr<TickDimens> dims) {
    // A trial fit with few ticks, made only to have labels to measure.
    AxisTicks ticks = heckbert_ticks(start, end, length, 3, kind, dims);
    int widest = widest_label(ticks, *dims);
    const int gap = horizontal_label_gap(*dims);
    const double per_label = static_cast<double>(widest + gap);
    // For 800 pixels, labels 60 wide and a gap of 20 this gives 10. The cap keeps the quotient
    // within the integer's range, and a result below 2 is raised by heckbert_ticks.
    auto n = static_cast<std::int32_t>(std::min(static_cast<double>(length) / per_label, 1.0e6));
    ticks = heckbert_ticks(start, end, length, n, kind, dims);
    // Narrow until neighbouring labels are at least the width of "00" apart; two ticks
    // are the fewest an axis shows.
    auto labels_collide = [&](const AxisTicks& t, int w) {
        // The product is the distance between major ticks in pixels: 800 pixels over a range of
        // 100 with a step of 10 make 80, and labels 60 wide leave 20 between them.
        return gap > static_cast<double>(length) * t.step / (end - start) - w;
    };
    while (n > 2 && labels_collide(ticks, widest)) {
        --n;
        ticks = heckbert_ticks(start, end, length, n, kind, dims);
        // Another step can change the text of the labels, so their width is measured again.
        widest = widest_label(ticks, *dims);
    }
    return ticks;
}

AxisTicks fit_vertical_ticks(double start, double end, std::uint64_t length, std::int32_t kind,
                             std::shared_ptr<TickDimens> dims) {
    const int h = axis_label_height(*dims);
    // Allows two label heights for each tick: 480 pixels at a height of 12 give 20. Taking at
    // least 1 as the height avoids a division by zero. There is no narrowing loop as in the
    // horizontal fit; labels that find no room are left out when drawing.
    const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>((length / static_cast<std::uint64_t>(std::max(h, 1))) / 2, 1000000));
    return heckbert_ticks(start, end, length, n, kind, std::move(dims));
}

}  // namespace telmora
