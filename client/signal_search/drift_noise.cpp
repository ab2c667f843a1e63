#include "client/signal_search/drift_noise.h"

#include <algorithm>
#include <cmath>

namespace telmora {
namespace {

constexpr double kMadToDeviation = 1.4826;

// The median of an even count is the mean of the two middle values.
double median_of(std::vector<float>& values) {
    const std::size_t n = values.size();
    const auto upper = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), upper, values.end());
    const double high = *upper;
    if (n % 2 == 1) return high;
    const double low = *std::max_element(values.begin(), upper);
    return (low + high) / 2.0;
}

}  // namespace

DriftNoise drift_noise(std::vector<float>& sums) {
    DriftNoise noise;
    if (sums.empty()) return noise;
    noise.median = median_of(sums);
    for (float& sum : sums) sum = static_cast<float>(std::fabs(sum - noise.median));
    noise.deviation = kMadToDeviation * median_of(sums);
    return noise;
}

}  // namespace telmora
