/*
 * Checks an audio source of two-channel float samples, first by calling it directly and then by
 * letting a device play it. Reads advance a cursor counted in frames of two floats, seeks set it,
 * and new samples send it back to the start. In the playback tests the test and the device share
 * one source, and the test waits for the cursor to reach a frame to learn how far playback has
 * come.
 */
#include "common/stereo_audio_source.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/gui/audio_device.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

// Each sample's value is its own index, so frame f starts with 2 * f and the first value read
// tells which frame it came from.
std::vector<float> ramp(std::size_t floats) {
    std::vector<float> samples(floats);
    std::iota(samples.begin(), samples.end(), 0.0f);
    return samples;
}

std::uint64_t cursor_of(const StereoAudioSource& source) {
    // Starts at a value the tests do not expect, so a call that reports success without writing
    // the cursor would show.
    std::uint64_t cursor = 99;
    EXPECT_EQ(source.get_cursor(&cursor), AudioResult::success);
    return cursor;
}

// Ten floats are five frames, so reads of three give 3, 2 and 0. The end is told by the count
// alone: the result stays success.
TEST(StereoAudioSource, ReadsWholeFramesUntilTheEnd) {
    StereoAudioSource source(ramp(10));
    std::vector<float> out(6, -1.0f);
    std::uint64_t read = 0;

    ASSERT_EQ(source.read(out.data(), 3, &read), AudioResult::success);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(cursor_of(source), 3u);

    // -1 is not in the ramp, so samples the short read leaves untouched can be recognised.
    out.assign(6, -1.0f);
    ASSERT_EQ(source.read(out.data(), 3, &read), AudioResult::success);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(out, (std::vector<float>{6, 7, 8, 9, -1, -1})) << "nothing written past the frames read";

    ASSERT_EQ(source.read(out.data(), 3, &read), AudioResult::success);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(cursor_of(source), 5u);
    // The count is optional: a null pointer for it is accepted.
    EXPECT_EQ(source.read(out.data(), 1, nullptr), AudioResult::success);
}

// In each row the cursor after the seek and the frames still readable add up to the five frames of
// the source.
struct SeekCase {
    const char* name;
    std::uint64_t target;
    AudioResult result;
    std::uint64_t cursor_after;
    std::uint64_t frames_then_readable;
};

class StereoAudioSeek : public testing::TestWithParam<SeekCase> {};

TEST_P(StereoAudioSeek, MovesOnlyWithinTheFrames) {
    const SeekCase& c = GetParam();
    StereoAudioSource source(ramp(10));  // 5 frames
    std::vector<float> out(10);
    std::uint64_t read = 0;
    // Starting at frame 2 tells a refused seek, which keeps the cursor, from one that goes to the
    // start or the end.
    source.read(out.data(), 2, &read);  // cursor 2
    EXPECT_EQ(source.seek(c.target), c.result);
    EXPECT_EQ(cursor_of(source), c.cursor_after);
    source.read(out.data(), 5, &read);
    EXPECT_EQ(read, c.frames_then_readable);
    if (read > 0) {
        EXPECT_EQ(out[0], static_cast<float>(2 * c.cursor_after));
    }
}

// Frame 5, just past the last one, is a valid target with nothing left to read; 6 is refused and
// the cursor stays at 2.
INSTANTIATE_TEST_SUITE_P(Cases, StereoAudioSeek,
                         testing::Values(SeekCase{"ToStart", 0, AudioResult::success, 0, 5},
                                         SeekCase{"ToMiddle", 4, AudioResult::success, 4, 1},
                                         SeekCase{"ToEnd", 5, AudioResult::success, 5, 0},
                                         SeekCase{"PastEnd", 6, AudioResult::invalid_args, 2, 3},
                                         SeekCase{"FarPastEnd", ~0ull, AudioResult::invalid_args, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A float without a partner is not counted: 11 floats make 5 frames and 1 float makes none.
TEST(StereoAudioSource, LengthCountsWholeFrames) {
    for (auto [floats, frames] : {std::pair{11u, 5u}, {10u, 5u}, {1u, 0u}, {0u, 0u}}) {
        StereoAudioSource source(ramp(floats));
        std::uint64_t length = 99;
        EXPECT_EQ(source.get_length(&length), AudioResult::success);
        EXPECT_EQ(length, frames) << floats << " floats";
    }
}

// Even a source without samples reports the same format. The map is filled with 77 beforehand to
// show that it is not written.
TEST(StereoAudioSource, FormatIsFixed) {
    for (const auto& samples : {std::vector<float>{}, ramp(7), std::vector<float>(100, 3.5f)}) {
        StereoAudioSource source(samples);
        AudioFormat format{};
        std::uint32_t channels = 0;
        std::uint32_t rate = 0;
        std::uint8_t map[2] = {77, 77};
        EXPECT_EQ(source.get_data_format(&format, &channels, &rate, map, 2), AudioResult::success);
        EXPECT_EQ(format, AudioFormat::f32);
        EXPECT_EQ(channels, 2u);
        EXPECT_EQ(rate, 48000u);
        EXPECT_EQ(map[0], 77) << "channel map left alone";
    }
}

TEST(StereoAudioSource, MissingOutputsAreRefused) {
    StereoAudioSource source(ramp(4));
    EXPECT_EQ(source.get_cursor(nullptr), AudioResult::invalid_args);
    EXPECT_EQ(source.get_length(nullptr), AudioResult::invalid_args);
}

// The cursor stands at frame 40 when samples of only two frames arrive. Kept there it would lie
// beyond their end, so it must return to 0 together with the swap.
TEST(StereoAudioSource, ShorterSamplesNeverReadPastTheirEnd) {
    StereoAudioSource source(ramp(100));
    std::vector<float> out(100);
    std::uint64_t read = 0;
    source.read(out.data(), 40, &read);
    source.replace_samples(ramp(4));
    EXPECT_EQ(cursor_of(source), 0u) << "new samples play from their start";
    source.read(out.data(), 50, &read);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(source.read(out.data(), 50, &read), AudioResult::success);
    EXPECT_EQ(read, 0u);
}

// ---- played through SDL (the dummy driver under test) -------------------------------

// The cursor, for a wait that failed.
std::function<std::string()> cursor_text(const StereoAudioSource& source) {
    // The returned function refers to the source, which must outlive it.
    return [&source] { return "cursor at frame " + std::to_string(cursor_of(source)); };
}

TEST(AudioDevice, PlaysTheSourceToItsEnd) {
    // 4800 frames at 48000 a second; the test keeps its own pointer to watch the cursor after
    // handing the source to the device.
    auto source = std::make_shared<StereoAudioSource>(std::vector<float>(2 * 4800, 0.25f));  // 0.1 s
    AudioDevice device(source);
    EXPECT_FALSE(device.playing()) << "opened paused";
    EXPECT_EQ(cursor_of(*source), 0u);
    device.play();
    EXPECT_TRUE(device.playing());
    EXPECT_TRUE(test::wait_until([&] { return cursor_of(*source) == 4800; }, cursor_text(*source)));
    device.pause();
    EXPECT_FALSE(device.playing());
}

TEST(AudioDevice, ReplacingSamplesWhilePlaying) {
    auto source = std::make_shared<StereoAudioSource>(std::vector<float>(2 * 48000, 0.5f));
    AudioDevice device(source);
    device.play();
    // Makes sure the callback is already reading before the first swap.
    ASSERT_TRUE(test::wait_until([&] { return cursor_of(*source) > 0; }));
    // Swap back and forth between long and short audio while the callback runs: each
    // swap waits until the callback has read from the audio before it.
    for (int i = 0; i < 50; ++i) {
        // Alternates between 32 and 48000 frames. The wait below means something only because a
        // swap sets the cursor back to 0; otherwise the old position would satisfy it at once.
        device.replace_samples(std::vector<float>(i % 2 == 0 ? 64 : 2 * 48000, 0.1f));
        ASSERT_TRUE(test::wait_until([&] { return cursor_of(*source) > 0; }, cursor_text(*source)));
    }
    // The cursor stops at the end of the samples, so waiting for exactly 960 cannot miss it.
    device.replace_samples(std::vector<float>(2 * 960, 0.1f));
    EXPECT_TRUE(test::wait_until([&] { return cursor_of(*source) == 960; }, cursor_text(*source)));
    std::uint64_t length = 0;
    source->get_length(&length);
    EXPECT_EQ(length, 960u);
}

// With a null new action, sigaction only reports the current one and changes nothing.
bool default_action(int signal_number) {
    struct sigaction action {};
    ::sigaction(signal_number, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// Ctrl+C and a termination request must still end the program while a device is open.
TEST(AudioDevice, LeavesTheProcessSignalsAlone) {
    // The defaults must hold before the device opens, or the same checks afterwards would prove
    // nothing about it.
    ASSERT_TRUE(default_action(SIGINT));
    ASSERT_TRUE(default_action(SIGTERM));
    AudioDevice device(std::make_shared<StereoAudioSource>(ramp(8)));
    EXPECT_TRUE(default_action(SIGINT));
    EXPECT_TRUE(default_action(SIGTERM));
}

TEST(AudioDevice, NeedsASource) { EXPECT_THROW(AudioDevice(nullptr), std::invalid_argument); }

}  // namespace
}  // namespace telmora
