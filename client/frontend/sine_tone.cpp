/*
 * Computes the sine sample by sample from a phase that carries over between reads.
 */
#include "client/frontend/sine_tone.h"

#include <cmath>
#include <numbers>

namespace telmora {

void SineTone::set_frequency(double hertz) {
    frequency_ = hertz;
    phase_ = 0.0;
}

void SineTone::read(float* destination, std::uint64_t frame_count) {
    // At 480 Hz the step is 480 / 48000 = 0.01 cycles, so one wave takes 100 frames.
    const double step = frequency_ / static_cast<double>(kSampleRate);
    for (std::uint64_t frame = 0; frame < frame_count; ++frame) {
        const float value = kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase_));
        destination[2 * frame] = value;
        destination[2 * frame + 1] = value;
        phase_ += step;
        // Dropping whole cycles keeps the sine's argument small, so precision does not fade during
        // a long tone.
        phase_ -= std::floor(phase_);
    }
    frames_read_ += frame_count;
}

}  // namespace telmora
