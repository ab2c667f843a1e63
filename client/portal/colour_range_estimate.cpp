/*
 * Gathers the finite, unmasked values of a spectrum and picks two of them by rank as the colour
 * limits, so outliers beyond those ranks have no influence.
 */
#include "client/portal/colour_range_estimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace telmora {

std::optional<PowerRange> visible_colour_range(const cv::Mat& spectrum, const cv::Mat& mask) {
    if (spectrum.empty() || spectrum.type() != CV_32FC1 || mask.size() != spectrum.size() ||
        mask.type() != CV_8UC1) {
        return std::nullopt;
    }
    std::vector<float> values;
    values.reserve(spectrum.total());
    for (int r = 0; r < spectrum.rows; ++r) {
        const float* v = spectrum.ptr<float>(r);
        const std::uint8_t* m = mask.ptr<std::uint8_t>(r);
        for (int c = 0; c < spectrum.cols; ++c) {
            if (m[c] != 0 && std::isfinite(v[c])) values.push_back(v[c]);
        }
    }
    if (values.empty()) return std::nullopt;
    const auto rank = [&](double percentile) {
        // With 201 values the 1st percentile is index 2 and the 99th is index 198; a single value
        // serves as both.
        const auto index = static_cast<std::size_t>(std::lround(percentile / 100.0 * (values.size() - 1)));
        // Partial sorting reorders the vector, which is harmless to the second call because ranks
        // do not depend on the order.
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
        return static_cast<double>(values[index]);
    };
    const double low = rank(kAutoLowPercentile);
    const double high = rank(kAutoHighPercentile);
    if (high - low >= 1.0) return PowerRange{low, high};
    // -80.2..-79.8 becomes -80.5..-79.5.
    const double middle = 0.5 * (low + high);
    return PowerRange{middle - 0.5, middle + 0.5};
}

}  // namespace telmora
