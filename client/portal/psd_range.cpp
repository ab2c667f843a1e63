/*
 * Reduces a spectrum to its lowest and highest power per frequency, fits a power axis to such
 * profiles and maps that axis to colour levels. Pixels without data become infinities in the
 * profiles, which the fit then skips.
 */
#include "client/portal/psd_range.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace telmora {

std::optional<PowerRange> fit_psd_range(const cv::Mat& lowest, const cv::Mat& highest) {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const auto* profile : {&lowest, &highest}) {
        if (profile->empty() || profile->type() != CV_32FC1) continue;
        for (int i = 0; i < profile->cols; ++i) {
            const double value = profile->at<float>(0, i);
            if (!std::isfinite(value)) continue;
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    // With no finite value, low is still +inf and high -inf, so this test fails.
    if (!(low <= high)) return std::nullopt;
    const double margin = kPsdRangeMargin * (high - low);
    PowerRange range{low - margin, high + margin};
    // Values from -100 to -60 give -102 to -58. A flat profile at -90 has no margin and becomes
    // -90.5 to -89.5.
    if (range.high - range.low < 1.0) {
        const double middle = 0.5 * (low + high);
        range = {middle - 0.5, middle + 0.5};
    }
    return range;
}

void data_profiles(const cv::Mat& spectrum, const cv::Mat& mask, bool vertical, cv::Mat& lowest, cv::Mat& highest) {
    const int over_time = vertical ? 0 : 1;
    const cv::Mat no_data = mask == 0;
    cv::Mat masked = spectrum.clone();
    // +inf cannot win a minimum against data, just as -inf below cannot win a maximum.
    masked.setTo(cv::Scalar(std::numeric_limits<float>::infinity()), no_data);
    cv::reduce(masked, lowest, over_time, cv::REDUCE_MIN);
    masked = spectrum.clone();
    masked.setTo(cv::Scalar(-std::numeric_limits<float>::infinity()), no_data);
    cv::reduce(masked, highest, over_time, cv::REDUCE_MAX);
    // Reducing along the columns leaves one column, turned here into the single row that
    // fit_psd_range reads.
    if (!vertical) {
        lowest = lowest.t();
        highest = highest.t();
    }
}

cv::Mat psd_colour_levels(PowerRange psd, PowerRange colours) {
    cv::Mat table(1, 256, CV_8UC1);
    // Avoids dividing by zero for an empty or reversed colour range.
    const double colour_span = colours.high > colours.low ? colours.high - colours.low : 1.0;
    for (int level = 0; level < 256; ++level) {
        const double power = psd.low + level / 255.0 * (psd.high - psd.low);
        // For a PSD of -120 to -20 and colours of -100 to -50, level 153 is -60 dB and becomes
        // 204; level 255 is -20 dB and is clamped to 255.
        const double colour = std::clamp((power - colours.low) / colour_span * 255.0, 0.0, 255.0);
        table.at<std::uint8_t>(0, level) = static_cast<std::uint8_t>(std::lround(colour));
    }
    return table;
}

}  // namespace telmora
