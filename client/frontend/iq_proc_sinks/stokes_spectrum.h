#pragma once
// The audio sink's spectrogram: one Stokes parameter of two channels, row by row, in
// signed decibels with the columns running from the lowest to the highest frequency.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "client/frontend/iq_proc_sinks/iq_samples.h"

namespace telmora {

// Position = Stokes index.
inline const std::array<const char*, 4> stokes_names = {
    "I - Total Intensity", "Q - Linear Polarization Along X-axis",
    "U - Linear Polarization Along 45-degree axis", "V - Circular Polarization"};

// Rows of 2^fft_order samples of each channel (samples past the last whole row are
// unused). With exactly two channels the Stokes parameter of the index (0 I, 1 Q, 2 U,
// 3 V), otherwise the summed power of all channels. Values become
// sign(p) * 10 log10(|p| + 1). Returns false, power untouched, when fewer than 3 rows fit.
bool stokes_power(const std::vector<IQSamples>& channels, int fft_order, std::int64_t stokes_index, cv::Mat& power);

}  // namespace telmora
