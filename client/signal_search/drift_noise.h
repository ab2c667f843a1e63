#pragma once
// The noise of a window's path sums, from its drift-0 sums (one per column): their median
// is what a path of noise sums to, and 1.4826 times their median absolute deviation is the
// spread of such sums (the standard deviation, for Gaussian noise), robust to the few
// columns that hold signal. A path's SNR is its sum less the median, over that spread.

#include <vector>

namespace telmora {

struct DriftNoise {
    double median = 0.0;
    double deviation = 0.0;  // 1.4826 x MAD; 0 when the sums do not vary

    double snr(double sum) const { return (sum - median) / deviation; }
    // Sums below this have an SNR below `snr`.
    double sum_at(double snr) const { return median + snr * deviation; }
};

// Reorders `sums`; an empty list gives median and deviation 0.
DriftNoise drift_noise(std::vector<float>& sums);

}  // namespace telmora
