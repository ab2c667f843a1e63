#pragma once
// The audible-range test tone: a sine of amplitude 0.5 written as interleaved
// stereo 32-bit float frames at 48000 Hz, the same value in both channels.
// The playback thread reads it; the frequency is changed only while the device
// is stopped, so no lock is needed.

#include <atomic>
#include <cstdint>

namespace telmora {

class SineTone {
public:
    static constexpr float kAmplitude = 0.5f;
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::uint32_t kSampleRate = 48000;

    // Starts the wave anew at phase 0.
    void set_frequency(double hertz);
    double frequency() const { return frequency_; }

    // Writes frame_count frames (2 floats each) and moves the phase on, so that
    // consecutive reads join without a jump.
    void read(float* destination, std::uint64_t frame_count);

    // Frames written since construction; readable from any thread while the device plays.
    std::uint64_t frames_read() const { return frames_read_.load(); }

private:
    double frequency_ = 0.0;
    double phase_ = 0.0;  // in cycles, 0 <= phase < 1
    std::atomic<std::uint64_t> frames_read_{0};
};

}  // namespace telmora
