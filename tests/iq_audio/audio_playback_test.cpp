// What the audio sink plays, read back from SDL's disk audio driver.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/frontend/iq_proc_sinks/audio_sink.h"
#include "tests/iq_audio/audio_test_signals.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw floats in the machine's own byte order. The element count comes from the
// file size, so the file must exist before the call, and bytes short of a whole float are dropped.
std::vector<float> read_floats(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<float> values(fs::file_size(path) / sizeof(float));
    file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

// The frames between the first and the last one that is not silent.
std::vector<float> sounding_part(const std::vector<float>& stereo) {
    std::size_t first = stereo.size() / 2;
    std::size_t last = 0;
    for (std::size_t f = 0; f < stereo.size() / 2; ++f) {
        // A frame counts as sounding if either channel is nonzero. Silent frames between the
        // outermost two are kept, so the timing that the frequency measurement needs is not
        // disturbed.
        if (stereo[2 * f] != 0.0f || stereo[2 * f + 1] != 0.0f) {
            first = std::min(first, f);
            last = f;
        }
    }
    if (first > last) return {};
    return {stereo.begin() + static_cast<std::ptrdiff_t>(2 * first),
            stereo.begin() + static_cast<std::ptrdiff_t>(2 * last + 2)};
}

// Tones are offsets from the middle of the 20-10000 Hz audible range, 5010 Hz. An offset of -2000
// is therefore heard at 3010 Hz.
struct PlaybackCase {
    const char* name;
    double tone0, tone1, amp0, amp1;
    double left_hz, right_hz;
    float left_peak, right_peak;
};

TEST(AudioPlayback, EachChannelPlaysItsToneAtItsLevel) {
    test::register_test_loggers();
    const std::vector<PlaybackCase> cases = {
        {"tones above and below", 1000.0, -2000.0, 1.0, 0.5, 6010.0, 3010.0, 1.0f, 0.5f},
        {"louder right", 0.0, 500.0, 0.25, 1.0, 5010.0, 5510.0, 0.25f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        setenv("TELMORA_SHARE", (temp / "share").c_str(), 1);
        const fs::path recording = temp / "played.raw";
        // SDL takes its driver and output file from the environment when audio is opened, so both
        // variables must be set before the sink is created.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
        {
            AudioSink sink(std::make_shared<ConfigStruct>());
            ASSERT_TRUE(sink.ready());
            sink.reload_config((temp / "none.yaml").string());
            IQChannels output;
            output.channels = {test::complex_tone(c.tone0, c.amp0, 9980.0, 2.0),
                               test::complex_tone(c.tone1, c.amp1, 9980.0, 2.0)};
            sink.consume_audio(output, test::region(0.0, 2.0, 1e9, 9980.0));
            ASSERT_EQ(sink.state(), AudioSink::kReady);
            sink.play();
            // 24000 frames are half a second at 48000 Hz, well inside the two seconds of input, so
            // playback does not reach the end first.
            ASSERT_TRUE(test::wait_until([&] { return sink.cursor() >= 24000; }))
                << "the disk driver takes frames as it writes them";
            sink.stop();
        }
        // The inner block has destroyed the sink by now, so the recording is not read while the
        // sink is still playing into it.
        const std::vector<float> played = sounding_part(read_floats(recording));
        const std::size_t frames = played.size() / 2;
        ASSERT_GE(frames, 24000u);
        // Past the resampler's first samples.
        EXPECT_NEAR(test::crossing_frequency(played, 0, 4800, frames - 9600), c.left_hz, 5.0);
        EXPECT_NEAR(test::crossing_frequency(played, 1, 4800, frames - 9600), c.right_hz, 5.0);
        // The quieter channel must keep its level relative to the louder one. Scaling each channel
        // to full level on its own would bring 0.5 up to 1.0 and fail here.
        EXPECT_NEAR(test::channel_peak(played, 0), c.left_peak, 0.05f);
        EXPECT_NEAR(test::channel_peak(played, 1), c.right_peak, 0.05f);
        for (float value : played) ASSERT_TRUE(std::isfinite(value));
    }
    unsetenv("TELMORA_SHARE");
}

}  // namespace
}  // namespace telmora
