#pragma once
// The PSD view's own power range: fitted to the visible data, so that a strong carrier's
// peak and the noise floor both stand inside the view, whatever the colour range; and the
// colours of that power axis, the same as the spectrogram gives those powers.

#include <optional>

#include <opencv2/core.hpp>

namespace telmora {

struct PowerRange {
    double low;
    double high;
};

// Share of the fitted span added above the highest and below the lowest value.
inline constexpr double kPsdRangeMargin = 0.05;

// From the lowest value of `lowest` to the highest of `highest` (single rows of 32-bit
// floats; values that are not finite are skipped), widened by kPsdRangeMargin of the span on
// each side and to at least 1 dB. None when no value is finite.
std::optional<PowerRange> fit_psd_range(const cv::Mat& lowest, const cv::Mat& highest);

// The per-frequency minimum and maximum over time of the pixels with data (`mask` non-zero)
// of a view's spectrum, each as one row in the view's frequency order; frequencies without
// data get +inf and -inf. Time runs down the rows when `vertical`, else along the columns.
void data_profiles(const cv::Mat& spectrum, const cv::Mat& mask, bool vertical, cv::Mat& lowest, cv::Mat& highest);

// A 256-entry lookup from the levels of a PSD gradient (0 at `psd.low`, 255 at `psd.high`)
// to the colour levels of the same powers in `colours` (0 at its low end, 255 at its high
// end, clamped), as an 8-bit 1 x 256 table for cv::LUT.
cv::Mat psd_colour_levels(PowerRange psd, PowerRange colours);

}  // namespace telmora
