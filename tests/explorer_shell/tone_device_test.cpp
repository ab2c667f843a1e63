/*
 * Checks the tone generator against known sine values, then the SDL playback device that draws its
 * sound from it. SineTone::read writes interleaved left and right floats and carries its phase
 * from one read to the next, while set_frequency starts the wave again at zero. ToneDevice takes
 * the tone as a shared pointer, opens paused and is fed through the static fill callback, which
 * one test calls directly to inspect the written samples. The expected values fit an amplitude of
 * 0.5 at 48000 frames per second.
 */
#include "client/frontend/tone_device.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "client/frontend/sine_tone.h"

namespace telmora {
namespace {

// The length of `left` sets how many frames are read. At 12000 Hz one frame is a quarter turn, so
// frame 1 is 0.5 * sin(90 degrees) = 0.5; at 6000 Hz it is 45 degrees, or 0.3536.
struct ToneCase {
    const char* name;
    double frequency;
    std::vector<float> left;  // the first frames of the left channel
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class SineToneValues : public testing::TestWithParam<ToneCase> {};

TEST_P(SineToneValues, SameWaveInBothChannels) {
    const ToneCase& c = GetParam();
    SineTone tone;
    tone.set_frequency(c.frequency);
    // Two floats per frame; 99 lies outside the wave, so a sample that read() left untouched fails
    // the comparison.
    std::vector<float> frames(2 * c.left.size(), 99.0f);
    tone.read(frames.data(), c.left.size());
    for (std::size_t i = 0; i < c.left.size(); ++i) {
        EXPECT_NEAR(frames[2 * i], c.left[i], 1e-6f) << "frame " << i;
        EXPECT_EQ(frames[2 * i + 1], frames[2 * i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SineToneValues,
                         testing::Values(ToneCase{"quarter_rate", 12000.0, {0.0f, 0.5f, 0.0f, -0.5f, 0.0f, 0.5f}},
                                         ToneCase{"eighth_rate", 6000.0,
                                                  {0.0f, 0.35355339f, 0.5f, 0.35355339f, 0.0f, -0.35355339f}},
                                         ToneCase{"silent_at_zero_hertz", 0.0, {0.0f, 0.0f, 0.0f}}),
                         [](const testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

TEST(SineTone, ConsecutiveReadsJoinWithoutAJump) {
    SineTone whole;
    whole.set_frequency(440.0);
    std::vector<float> expected(2 * 1000);
    whole.read(expected.data(), 1000);

    SineTone pieces;
    pieces.set_frequency(440.0);
    std::vector<float> actual(2 * 1000);
    // After 333 frames the wave is 3.05 cycles in, so a second read that restarted at phase zero
    // would be off by about 0.16.
    pieces.read(actual.data(), 333);
    pieces.read(actual.data() + 2 * 333, 667);
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5f) << "sample " << i;
}

TEST(SineTone, NewFrequencyStartsAtPhaseZero) {
    SineTone tone;
    tone.set_frequency(1000.0);
    std::vector<float> frames(2 * 7);
    tone.read(frames.data(), 7);
    // Seven frames at 1000 Hz leave the phase at 0.146 of a turn; carried over, the next sample
    // would be near 0.4 and not 0.
    tone.set_frequency(12000.0);
    tone.read(frames.data(), 2);
    EXPECT_EQ(frames[0], 0.0f);
    EXPECT_NEAR(frames[2], 0.5f, 1e-6f);
    EXPECT_EQ(tone.frequency(), 12000.0);
}

// Tests run with SDL_AUDIODRIVER=dummy, a playback device without sound hardware.
TEST(ToneDevice, OpensPausedAndPlaysOnRequest) {
    auto tone = std::make_shared<SineTone>();
    tone->set_frequency(440.0);
    ToneDevice device(tone);
    EXPECT_FALSE(device.playing());
    device.start();
    EXPECT_TRUE(device.playing());
    device.stop();
    EXPECT_FALSE(device.playing());
}

TEST(ToneDevice, CallbackWritesTheToneOrSilence) {
    auto tone = std::make_shared<SineTone>();
    tone->set_frequency(12000.0);
    std::vector<float> buffer(2 * 4, 7.0f);
    // The length is in bytes: 8 floats of 4 bytes are 4 frames. Index 2 is the left sample of
    // frame 1, index 7 the right one of frame 3.
    ToneDevice::fill(tone.get(), reinterpret_cast<Uint8*>(buffer.data()), static_cast<int>(buffer.size() * 4));
    EXPECT_NEAR(buffer[2], 0.5f, 1e-6f);
    EXPECT_NEAR(buffer[7], -0.5f, 1e-6f);

    std::vector<float> silent(2 * 4, 7.0f);
    ToneDevice::fill(nullptr, reinterpret_cast<Uint8*>(silent.data()), static_cast<int>(silent.size() * 4));
    for (float sample : silent) EXPECT_EQ(sample, 0.0f);
}

bool default_action(int signal_number) {
    // A null new action makes sigaction report the current handler without changing it.
    struct sigaction action {};
    ::sigaction(signal_number, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// Ctrl+C and a termination request must still end the program while the device is open.
TEST(ToneDevice, LeavesTheProcessSignalsAlone) {
    // SDL can install handlers for these two signals, so the defaults must be in place first or
    // the checks after opening would prove nothing.
    ASSERT_TRUE(default_action(SIGINT));
    ASSERT_TRUE(default_action(SIGTERM));
    ToneDevice device(std::make_shared<SineTone>());
    EXPECT_TRUE(default_action(SIGINT));
    EXPECT_TRUE(default_action(SIGTERM));
}

TEST(ToneDevice, NeedsATone) { EXPECT_THROW(ToneDevice(nullptr), std::invalid_argument); }

}  // namespace
}  // namespace telmora
