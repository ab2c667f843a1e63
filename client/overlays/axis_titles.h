#pragma once
// Titles of the axes of both views, with their units: what the tick labels count. They
// stand beyond the tick labels, farther from the edge than the labels: the bottom axis's
// title above its labels, centred; the left axis's title right of its labels, reading
// upwards, or level at the top where the edge is too short for it. A title that has no
// room clear of the labels is left out.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "client/overlays/axes_drawing.h"
#include "client/overlays/tick_dimens.h"
#include "common/portal_bounds.h"

namespace telmora {

// The titles along the bottom and the left edge of a picture; empty: none.
struct AxisTitles {
    std::string bottom;
    std::string left;
};

// The time axis's title for the labels of a range (seconds since 1970-01-01 UTC): labels
// within one minute count seconds from that minute ("Time (s from 2023-02-25 12:00:00
// UTC)"), within one hour minutes and seconds from that hour, and wider ranges show the
// UTC clock, with the part of the date the labels leave out.
std::string time_axis_title(double start, double end);

inline constexpr const char* kFrequencyTitle = "Frequency (MHz)";
inline constexpr const char* kPowerTitle = "Power (dB)";

// The titles of the spectrogram (time and frequency) and of the PSD (frequency and
// power) in a view's time direction.
AxisTitles spec_axis_titles(std::int32_t direction, const PortalBounds& bounds);
AxisTitles psd_axis_titles(std::int32_t direction);

// Where the titles are drawn: each box is empty when its title was left out.
struct AxisTitleBoxes {
    cv::Rect bottom;
    cv::Rect left;
};

// Draws the titles on an 8-bit image of three or four channels, beyond the tick labels
// drawn there (`labels`, as the axis drawers report them).
AxisTitleBoxes draw_axis_titles(cv::Mat& image, const AxisTitles& titles, const AxisLabelBoxes& labels,
                                const TickDimens& dims);

}  // namespace telmora
