#include "client/overlays/axis_titles.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "client/overlays/axis_ticks.h"
#include "client/overlays/major_tick.h"

namespace telmora {

namespace {

// The UTC calendar time of whole seconds; false when the platform cannot hold it.
bool utc_of(double seconds, std::tm& out) {
    if (!std::isfinite(seconds)) return false;
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    return gmtime_r(&whole, &out) != nullptr;
}

// Below the baseline: room for the descenders of "y", "q" and the parentheses.
int descent(const TickDimens& dims) { return std::max(2, dims.fontHeight / 4); }

bool overlaps_any(const cv::Rect& box, const std::vector<cv::Rect>& others) {
    return std::any_of(others.begin(), others.end(), [&](const cv::Rect& o) { return (box & o).area() > 0; });
}

// The pixels the glyphs of a drawing cover: alpha when there is one, else any colour.
cv::Mat covered(const cv::Mat& drawing) {
    cv::Mat mask;
    if (drawing.channels() == 4) {
        cv::extractChannel(drawing, mask, 3);
    } else {
        cv::cvtColor(drawing, mask, cv::COLOR_BGR2GRAY);
    }
    return mask > 0;
}

}  // namespace

std::string time_axis_title(double start, double end) {
    const std::string pattern = time_label_pattern(start, end);
    std::tm first{};
    if (!utc_of(std::min(start, end), first)) return "Time (UTC)";
    if (pattern == "{:%S}.{:03d}") return fmt::format("Time (s from {:%Y-%m-%d %H:%M}:00 UTC)", first);
    if (pattern == "{:%M:%S}.{:03d}") return fmt::format("Time (min:s from {:%Y-%m-%d %H}:00:00 UTC)", first);
    if (pattern == "{:%H:%M:%S}.{:03d}") return fmt::format("Time (UTC, {:%Y-%m-%d})", first);
    if (pattern == "{:%m-%d %H:%M:%S}.{:03d}") return fmt::format("Time (UTC, {:%Y})", first);
    return "Time (UTC)";
}

AxisTitles spec_axis_titles(std::int32_t direction, const PortalBounds& bounds) {
    std::string time;
    if (is_drawable_axis(bounds.time_min, bounds.time_max)) time = time_axis_title(bounds.time_min, bounds.time_max);
    const std::string frequency = is_drawable_axis(bounds.freq_min, bounds.freq_max) ? kFrequencyTitle : "";
    if (TimeDirection::is_vertical(direction)) return {frequency, time};
    return {time, frequency};
}

AxisTitles psd_axis_titles(std::int32_t direction) {
    if (TimeDirection::is_vertical(direction)) return {kFrequencyTitle, kPowerTitle};
    return {kPowerTitle, kFrequencyTitle};
}

AxisTitleBoxes draw_axis_titles(cv::Mat& image, const AxisTitles& titles, const AxisLabelBoxes& labels,
                                const TickDimens& dims) {
    AxisTitleBoxes drawn;
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 4)) return drawn;
    const cv::Rect picture(0, 0, image.cols, image.rows);
    const int gap = vertical_label_gap(dims);
    const int side_gap = std::max(dims.labelMargin, horizontal_label_gap(dims) / 2);

    // Top of the band of the bottom axis's ticks and labels.
    int bottom_band = image.rows - dims.majorTickLength - dims.labelMargin - axis_label_height(dims);
    for (const cv::Rect& box : labels.bottom) bottom_band = std::min(bottom_band, box.y);

    if (!titles.bottom.empty()) {
        const cv::Size text = dims.text_size(titles.bottom);
        cv::Rect box((image.cols - text.width) / 2, bottom_band - gap - text.height - descent(dims), text.width,
                     text.height + descent(dims));
        // Clear of the left axis's labels: moved right past them when they are in the way.
        for (const cv::Rect& label : labels.left) {
            if ((box & label).area() > 0) box.x = std::max(box.x, label.x + label.width + side_gap);
        }
        if ((box & picture) == box && !overlaps_any(box, labels.left) && !overlaps_any(box, labels.bottom)) {
            dims.put_text(image, titles.bottom, cv::Point(box.x, box.y + text.height));
            drawn.bottom = box;
        }
    }

    if (!titles.left.empty()) {
        const cv::Size text = dims.text_size(titles.left);
        int x = dims.majorTickLength + dims.labelMargin;
        for (const cv::Rect& label : labels.left) x = std::max(x, label.x + label.width + side_gap);
        const cv::Size upright(text.width, text.height + descent(dims));
        const auto clear = [&](const cv::Rect& box) {
            return (box & picture) == box && !overlaps_any(box, labels.left) && !overlaps_any(box, labels.bottom) &&
                   (box & drawn.bottom).area() == 0;
        };
        // Down the edge, reading upwards, centred on the room above the bottom axis (and
        // above the bottom title where the two would meet).
        int room_end = bottom_band - gap;
        const cv::Rect column(x, 0, upright.height, room_end);
        if ((column & drawn.bottom).area() > 0) room_end = drawn.bottom.y - gap;
        const cv::Rect turned_box(x, (room_end - upright.width) / 2, upright.height, upright.width);
        // Too long for that: level, at the top, still right of the labels.
        const cv::Rect level_box(x, gap, upright.width, upright.height);
        if (turned_box.y >= 0 && clear(turned_box)) {
            cv::Mat drawing = cv::Mat::zeros(upright, image.type());
            dims.put_text(drawing, titles.left, cv::Point(0, text.height));
            cv::Mat turned;
            cv::rotate(drawing, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
            turned.copyTo(image(turned_box), covered(turned));
            drawn.left = turned_box;
        } else if (clear(level_box)) {
            dims.put_text(image, titles.left, cv::Point(level_box.x, level_box.y + text.height));
            drawn.left = level_box;
        }
    }
    return drawn;
}

}  // namespace telmora
