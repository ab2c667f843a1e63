/*
 * Paints a vertical strip from a 256-entry colour table, with the range's high value written above
 * it and the low value below. The label band, derived from the font, sets both the strip's rows
 * and the room for the text, so the two cannot overlap.
 */
#include "client/overlays/colour_bar.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/overlays/axis_ticks.h"

namespace telmora {

namespace {

// Room below a label's baseline for its descenders.
int descent(const TickDimens& dims) { return std::max(2, dims.fontHeight / 4); }

int label_band(const TickDimens& dims) { return axis_label_height(dims) + descent(dims) + dims.labelMargin; }

constexpr int kStripWidth = 16;

}  // namespace

std::string colour_bar_label(double power) { return fmt::format("{:.2f} dB", power); }

// Measures fixed extremes rather than the current range, so the width stays the same when the
// range changes. Both are measured because a minus sign and a digit may differ in width.
int colour_bar_width(const TickDimens& dims) {
    const int widest = std::max(dims.text_size(colour_bar_label(-999.99)).width,
                                dims.text_size(colour_bar_label(9999.99)).width);
    return std::max(widest, kStripWidth) + 2 * dims.labelMargin;
}

cv::Range colour_bar_strip_rows(int height, const TickDimens& dims) {
    const int band = label_band(dims);
    // Leaves at least three rows for the strip: with a band of 20, height 42 gives none and 43
    // gives rows 20 to 22.
    if (height <= 2 * band + 2) return cv::Range(0, 0);
    return cv::Range(band, height - band);
}

cv::Mat draw_colour_bar(cv::Size size, const cv::Mat& colour_lut, PowerRange range, const TickDimens& dims) {
    cv::Mat bar(size, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    const cv::Range rows = colour_bar_strip_rows(size.height, dims);
    // Without room or a usable table the bar stays plain black, without labels too.
    if (rows.empty() || colour_lut.rows != 256 || colour_lut.type() != CV_8UC3) return bar;
    const int strip_x = std::max(0, (size.width - kStripWidth) / 2);
    const int strip_width = std::min(kStripWidth, size.width);
    const int strip_height = rows.size();
    for (int y = rows.start; y < rows.end; ++y) {
        // Top row: level 255, bottom row: level 0.
        const double fraction = strip_height > 1 ? 1.0 - static_cast<double>(y - rows.start) / (strip_height - 1) : 1.0;
        // In a strip of 101 rows, row 50 gives 0.5, and 127.5 rounds to level 128.
        const int level = static_cast<int>(std::lround(fraction * 255.0));
        const cv::Vec3b colour = colour_lut.at<cv::Vec3b>(level, 0);
        bar(cv::Rect(strip_x, y, strip_width, 1)).setTo(cv::Scalar(colour[0], colour[1], colour[2], 255));
    }
    const auto label = [&](const std::string& text, int baseline) {
        const cv::Size text_size = dims.text_size(text);
        dims.put_text(bar, text, cv::Point(std::max(0, (size.width - text_size.width) / 2), baseline));
    };
    label(colour_bar_label(range.high), rows.start - descent(dims) - dims.labelMargin / 2);
    label(colour_bar_label(range.low), rows.end + dims.labelMargin / 2 + axis_label_height(dims));
    return bar;
}

}  // namespace telmora
