#pragma once
// Signals for the audio sink's tests: extracted regions of complex tones, and the
// frequency and peak of one channel of interleaved stereo samples.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "client/frontend/iq_proc_sinks/extracted_iq.h"
#include "client/frontend/iq_proc_sinks/iq_proc_outputs.h"

namespace telmora::test {

// `seconds` of a complex tone at `hz` (negative: below the centre) sampled at `rate`.
inline IQSamples complex_tone(double hz, double amplitude, double rate, double seconds) {
    const auto n = static_cast<std::size_t>(std::llround(rate * seconds));
    IQSamples samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        samples[i] = std::complex<float>(static_cast<float>(amplitude * std::cos(phase)),
                                         static_cast<float>(amplitude * std::sin(phase)));
    }
    return samples;
}

// A region from time t0 over `seconds` and from freq_min over `band` Hz.
inline ExtractedIQ region(double t0, double seconds, double freq_min, double band) {
    ExtractedIQ extracted;
    extracted.time_min = t0;
    extracted.time_max = t0 + seconds;
    extracted.freq_min = freq_min;
    extracted.freq_max = freq_min + band;
    extracted.bandwidth = band;
    extracted.center_freq = freq_min + band / 2.0;
    extracted.ready = true;
    return extracted;
}

// Frequency of channel `channel` (0 left, 1 right) from its zero crossings over the
// frames [first, first + count).
inline double crossing_frequency(const std::vector<float>& stereo, std::size_t channel, std::size_t first,
                                 std::size_t count) {
    std::size_t crossings = 0;
    for (std::size_t f = first + 1; f < first + count; ++f) {
        const float before = stereo[2 * (f - 1) + channel];
        const float after = stereo[2 * f + channel];
        if ((before < 0.0f) != (after < 0.0f)) ++crossings;
    }
    return static_cast<double>(crossings) / 2.0 * 48000.0 / static_cast<double>(count);
}

inline float channel_peak(const std::vector<float>& stereo, std::size_t channel) {
    float peak = 0.0f;
    for (std::size_t i = channel; i < stereo.size(); i += 2) peak = std::max(peak, std::abs(stereo[i]));
    return peak;
}

}  // namespace telmora::test
