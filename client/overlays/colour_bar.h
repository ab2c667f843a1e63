#pragma once
// The colour bar beside the spectrogram: the colour map's colours from Min Power at the
// bottom to Max Power at the top, with both values written above and below the strip, in
// the axes' font.

#include <string>

#include <opencv2/core.hpp>

#include "client/overlays/tick_dimens.h"
#include "client/portal/psd_range.h"

namespace telmora {

// The text of a colour bar's end: "-12.50 dB".
std::string colour_bar_label(double power);

// Width of a colour bar whose labels fit the power values of [-999.99, 9999.99] dB.
int colour_bar_width(const TickDimens& dims);

// An opaque RGBA picture of `size`: black, the strip of the lookup table's colours (256 x 1,
// RGB, as make_colormap_lut makes it) in the middle, level 255 at its top and 0 at its
// bottom, the Max label above it and the Min label below it. No strip is drawn in a picture
// too low for the two labels.
cv::Mat draw_colour_bar(cv::Size size, const cv::Mat& colour_lut, PowerRange range, const TickDimens& dims);

// Rows of the strip inside a picture of `height` rows: [first, end).
cv::Range colour_bar_strip_rows(int height, const TickDimens& dims);

}  // namespace telmora
