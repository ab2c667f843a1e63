/*
 * Turns window space and playback position into image sizes, a cursor line and a clock text. The
 * functions share no state and depend on their arguments alone. The time direction decides which
 * axis is split and which way the cursor moves. cursor_fraction goes from frames to a time in the
 * whole extent and then to a fraction of the shown range, the form cursor_line takes.
 */
#include "client/frontend/iq_proc_sinks/audio_view_layout.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace telmora {
namespace {

constexpr std::uint64_t kFramesPerSecond = 48000;

int round_half_even(double value) { return static_cast<int>(std::nearbyint(value)); }

std::string clock_text(std::uint64_t frames) {
    // Part milliseconds are dropped: 72024 frames are 1500.5 ms, kept as 1500 and printed as
    // 0:00:01.500.
    const std::uint64_t millis = frames * 1000 / kFramesPerSecond;
    const std::uint64_t seconds = millis / 1000;
    return fmt::format("{}:{:02}:{:02}.{:03}", seconds / 3600, (seconds / 60) % 60, seconds % 60, millis % 1000);
}

}  // namespace

AudioViewSizes audio_view_sizes(float content_width, float content_height, float spacing, std::int32_t time_direction) {
    const int below_controls = static_cast<int>(content_height - spacing);
    cv::Size size;
    if (TimeDirection::is_vertical(time_direction)) {
        size = cv::Size(static_cast<int>(content_width), below_controls / 2);
    } else {
        size = cv::Size(static_cast<int>(content_width * 0.5f), below_controls);
    }
    return {size, size};
}

double cursor_fraction(const PortalBounds& extent, const PortalBounds& shown, std::uint64_t cursor,
                       std::uint64_t length) {
    if (length == 0 || shown.time_max == shown.time_min) return 0.0;
    // With an extent of 0 to 100, a shown range of 20 to 60 and half the frames played, time is 50
    // and the fraction 0.75.
    const double played = static_cast<double>(cursor) / static_cast<double>(length);
    const double time = extent.time_min + played * (extent.time_max - extent.time_min);
    const double fraction = (time - shown.time_min) / (shown.time_max - shown.time_min);
    return std::isfinite(fraction) ? fraction : 0.0;
}

std::pair<cv::Point, cv::Point> cursor_line(cv::Size size, double fraction, std::int32_t time_direction) {
    const bool ascending = TimeDirection::is_time_ascending(time_direction);
    // Far outside the image the line is clipped anyway; keep the pixel within int range.
    fraction = std::clamp(fraction, -1.0, 2.0);
    if (TimeDirection::is_vertical(time_direction)) {
        const double h = size.height;
        // Descending time counts back from the far edge: height 200 and fraction 0.25 give y =
        // 150.
        const int y = round_half_even(ascending ? h * fraction : h - h * fraction);
        return {cv::Point(0, y), cv::Point(size.width, y)};
    }
    const double w = size.width;
    const int x = round_half_even(ascending ? w * fraction : w - w * fraction);
    return {cv::Point(x, 0), cv::Point(x, size.height)};
}

std::string audio_time_text(std::uint64_t cursor, std::uint64_t length) {
    return clock_text(cursor) + " / " + clock_text(length);
}

}  // namespace telmora
