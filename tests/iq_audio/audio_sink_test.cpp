/*
 * Drives an AudioSink with synthetic complex tones and settings files, then reads its state,
 * samples, cursor and bounds back. A tone becomes stereo samples at 48000 Hz, shifted by the
 * middle of the audible range, and the tests recover its frequency by counting zero crossings. A
 * new sink holds a built-in range until reload_config takes the settings from a file or, failing
 * that, from the portal configuration, so the order of construction, reload and consume decides
 * the numbers expected. Drawing and playback go on in the background, so those checks wait with a
 * time limit.
 */
#include "client/frontend/iq_proc_sinks/audio_sink.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "tests/iq_audio/audio_test_signals.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// The temp member is built before SetUp and outlives TearDown, so the share directory and the
// settings files have a folder for the whole test.
class AudioSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Log captures in the tests look loggers up by name, so the loggers are registered before
        // a sink is made.
        test::register_test_loggers();
        // The configuration record creates its share directory: keep it in the test's folder.
        setenv("TELMORA_SHARE", (temp / "share").c_str(), 1);
    }
    void TearDown() override { unsetenv("TELMORA_SHARE"); }

    // The defaults give an audible range 9980 Hz wide, which is why most tones in this file are
    // sampled at 9980 per second.
    std::shared_ptr<ConfigStruct> config(int colormap = 21, int direction = 0, float audible_min = 20.0f,
                                         float audible_max = 10000.0f) {
        auto record = std::make_shared<ConfigStruct>();
        record->client.portal.colormap = colormap;
        record->client.portal.time_direction = direction;
        record->client.portal.audible_range.min = audible_min;
        record->client.portal.audible_range.max = audible_max;
        return record;
    }

    // A sink that took the default portal settings (audible range 20 to 10000 Hz).
    std::unique_ptr<AudioSink> portal_sink() {
        auto sink = std::make_unique<AudioSink>(config());
        // The path names no file, which makes the sink fall back to the portal settings. Without
        // this call it would keep the 10 to 6000 Hz range of its constructor.
        sink->reload_config((temp / "missing.yaml").string());
        return sink;
    }

    test::TempDir temp;
};

struct ConsumeCase {
    const char* name;
    // False leaves the sink without reload_config, so the range in its configuration record is not
    // applied.
    bool take_portal_settings;
    std::vector<double> tones;  // one channel per tone, Hz from the band's centre
    double band;
    double seconds;
    std::uint64_t frames;
    // Each value is the tone plus the middle of the range: with 20 to 10000 Hz, -2000 + 5010 =
    // 3010. A single entry means that the right channel is checked for silence instead.
    std::vector<double> audio_hz;  // left, right
};

TEST_F(AudioSinkTest, ConsumeMapsTheBandOntoTheAudibleRange) {
    const std::vector<ConsumeCase> cases = {
        // 9980 Hz taken at 9980 samples/s: 99800 samples become 10 s at 48000 Hz, shifted by 5010 Hz.
        {"portal range", true, {1000.0, -2000.0}, 9980.0, 10.0, 480000, {6010.0, 3010.0}},
        // The constructor's 10..6000 Hz: taken at 5990 samples/s and shifted by 3005 Hz.
        {"built-in range", false, {0.0, 500.0}, 5990.0, 2.0, 96000, {3005.0, 3505.0}},
        // One channel plays on the left only.
        {"one channel", true, {250.0}, 9980.0, 1.0, 48000, {5260.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = c.take_portal_settings ? portal_sink() : std::make_unique<AudioSink>(config());
        IQChannels output;
        for (double hz : c.tones) output.channels.push_back(test::complex_tone(hz, 1.0, c.band, c.seconds));
        // The region spans 0.5 s whatever the tone's length, so the frame count must follow the
        // samples: 5990 per second over 2 s is 11980 samples, which become 96000 frames.
        const ExtractedIQ extracted = test::region(1000.0, 0.5, 1.4e9, c.band);
        sink->consume_audio(output, extracted);

        ASSERT_EQ(sink->state(), AudioSink::kReady);
        EXPECT_EQ(sink->length(), c.frames);
        EXPECT_EQ(sink->end_frame(), c.frames);
        EXPECT_EQ(sink->cursor(), 0u);
        const std::vector<float> samples = sink->samples();
        // Samples are interleaved left, right, so there are two floats per frame.
        ASSERT_EQ(samples.size(), 2 * c.frames);
        for (std::size_t ch = 0; ch < c.audio_hz.size(); ++ch) {
            // The middle half of the audio is measured, away from both ends. For 48000 frames that
            // is 24000 frames, where one crossing counts as 1 Hz, well within the 5 Hz tolerance.
            EXPECT_NEAR(test::crossing_frequency(samples, ch, c.frames / 4, c.frames / 2), c.audio_hz[ch], 5.0)
                << "channel " << ch;
        }
        // Normalised together: the largest sample is +1.
        EXPECT_NEAR(std::max(test::channel_peak(samples, 0), test::channel_peak(samples, 1)), 1.0f, 1e-6f);
        // With one tone the right channel gets no signal. Its level may be slightly off zero after
        // scaling, so the test asks for a constant below 0.05 and not for exact zeros.
        if (c.tones.size() == 1) {
            // The silent right channel stays one constant level through the normalisation.
            float low = samples[1];
            float high = samples[1];
            for (std::size_t i = 1; i < samples.size(); i += 2) {
                low = std::min(low, samples[i]);
                high = std::max(high, samples[i]);
            }
            EXPECT_EQ(low, high);
            EXPECT_LT(std::abs(low), 0.05f);
        }

        // The bounds shown are those of the extracted region, not of the audio: the shift to
        // audible frequencies must not leak into the axes.
        const PortalBounds shown = sink->display_bounds();
        EXPECT_DOUBLE_EQ(shown.time_min, extracted.time_min);
        EXPECT_DOUBLE_EQ(shown.time_max, extracted.time_max);
        EXPECT_DOUBLE_EQ(shown.freq_min, extracted.freq_min);
        EXPECT_DOUBLE_EQ(shown.freq_max, extracted.freq_max);
        EXPECT_TRUE(sink->extent().same_area(shown));
    }
}

TEST_F(AudioSinkTest, EmptyInputKeepsThePreviousAudio) {
    auto sink = portal_sink();
    IQChannels output;
    output.channels = {test::complex_tone(100.0, 1.0, 9980.0, 0.5), test::complex_tone(200.0, 1.0, 9980.0, 0.5)};
    sink->consume_audio(output, test::region(0.0, 1.0, 1e9, 9980.0));
    ASSERT_EQ(sink->state(), AudioSink::kReady);
    const std::vector<float> before = sink->samples();

    test::ScopedLogCapture log("AudioSink");
    // This region starts at 5 s and the earlier one at 0 s, so the time_min check below tells
    // whether a refused input replaced the bounds.
    sink->consume_audio(IQChannels{}, test::region(5.0, 1.0, 2e9, 9980.0));
    EXPECT_EQ(sink->state(), AudioSink::kFailed);
    EXPECT_TRUE(log.contains("Input is empty"));
    EXPECT_EQ(sink->samples(), before);
    EXPECT_DOUBLE_EQ(sink->display_bounds().time_min, 0.0);
    // Nothing to play in the failed state.
    sink->play();
    EXPECT_FALSE(sink->playing());
}

TEST_F(AudioSinkTest, SilentInputStaysSilentAndFinite) {
    auto sink = portal_sink();
    IQChannels output;
    // Amplitude 0 makes the peak zero, so scaling by the peak would divide by zero. The exact
    // comparison with 0 also rejects NaN, which equals nothing.
    output.channels = {test::complex_tone(100.0, 0.0, 9980.0, 0.5), test::complex_tone(-100.0, 0.0, 9980.0, 0.5)};
    sink->consume_audio(output, test::region(0.0, 1.0, 1e9, 9980.0));
    ASSERT_EQ(sink->state(), AudioSink::kReady);
    const std::vector<float> samples = sink->samples();
    // Half a second is 4990 samples at 9980 per second and 24000 frames at 48000 Hz.
    ASSERT_EQ(samples.size(), 2u * 24000u);
    for (float value : samples) ASSERT_EQ(value, 0.0f);
}

TEST_F(AudioSinkTest, ConsumeWhilePlayingStopsAndStartsOver) {
    auto sink = portal_sink();
    ASSERT_TRUE(sink->ready()) << "the dummy audio driver opens a device";
    // Play does nothing before any audio is ready.
    sink->play();
    EXPECT_FALSE(sink->playing());

    IQChannels output;
    output.channels = {test::complex_tone(100.0, 1.0, 9980.0, 2.0), test::complex_tone(200.0, 1.0, 9980.0, 2.0)};
    sink->consume_audio(output, test::region(0.0, 2.0, 1e9, 9980.0));
    sink->play();
    EXPECT_TRUE(sink->playing());
    // The cursor has to leave 0 before the next consume; otherwise the later check that it is back
    // at 0 would prove nothing.
    ASSERT_TRUE(test::wait_until([&] { return sink->cursor() > 0; })) << "the device takes frames";

    output.channels = {test::complex_tone(300.0, 1.0, 9980.0, 1.0), test::complex_tone(400.0, 1.0, 9980.0, 1.0)};
    sink->consume_audio(output, test::region(10.0, 1.0, 1e9, 9980.0));
    EXPECT_FALSE(sink->playing());
    EXPECT_EQ(sink->state(), AudioSink::kReady);
    EXPECT_EQ(sink->length(), 48000u);
    // Paused, the device reads no more frames: the cursor stays at the new audio's start.
    EXPECT_FALSE(sink->device_playing());
    EXPECT_EQ(sink->cursor(), 0u);
    // The left tone of the second input is at 300 Hz and lands at 300 + 5010 = 5310 Hz; the first
    // input's would be at 5110 Hz, outside the tolerance.
    EXPECT_NEAR(test::crossing_frequency(sink->samples(), 0, 12000, 24000), 5310.0, 5.0);
}

TEST_F(AudioSinkTest, SeekFollowsTheShownTimeRange) {
    auto sink = portal_sink();
    // Nothing consumed: a zero-width extent seeks to frame 0.
    sink->seek_audio_cursor();
    EXPECT_EQ(sink->cursor(), 0u);

    IQChannels output;
    output.channels = {test::complex_tone(100.0, 1.0, 9980.0, 1.0), test::complex_tone(200.0, 1.0, 9980.0, 1.0)};
    sink->consume_audio(output, test::region(100.0, 4.0, 1e9, 9980.0));
    ASSERT_EQ(sink->length(), 48000u);
    sink->play();
    sink->stop();
    EXPECT_FALSE(sink->playing());
    // The device may have taken frames between play and stop, yet the cursor is expected at frame
    // 0, the start of the shown range.
    EXPECT_EQ(sink->cursor(), 0u);
}

struct SettingsCase {
    const char* name;
    // An empty text writes no file, which selects the portal settings.
    std::string file;  // empty: no file
    int config_colormap;
    std::pair<double, double> audible;
    int direction;
    int colormap;
    // Components are in the order blue, green, red, alpha, so "#FF000080" in a file becomes {0, 0,
    // 255, 128}.
    cv::Scalar cursor;
    int line_width;
    // Null means that no message is looked for, not that the log must be empty.
    const char* log;
};

TEST_F(AudioSinkTest, SettingsComeFromTheFileOrThePortal) {
    const cv::Scalar white(255, 255, 255, 255);
    // A file that fails to load changes nothing: without cursor_linewidth even its valid range and
    // direction are dropped. A missing or out-of-range colormap is no failure and takes the
    // configuration's value, so 40 in the file gives 7.
    const std::vector<SettingsCase> cases = {
        {"no file", "", 5, {100.0, 3000.0}, 3, 5, white, 1, "Audio sink config file not found"},
        {"whole file",
         "audible_range:\n  min: 50\n  max: 4000\ndirection: 1\ncolormap: 2\ncursor_color: \"#FF000080\"\n"
         "cursor_linewidth: 3\n",
         5, {50.0, 4000.0}, 1, 2, {0, 0, 255, 128}, 3, nullptr},
        {"no cursor_linewidth",
         "audible_range:\n  min: 50\n  max: 4000\ndirection: 1\ncursor_color: \"#FF0000\"\n", 5, {100.0, 3000.0}, 3, 5,
         white, 1, "Failed to reload config"},
        {"unusable colormap in the file", 
         "audible_range:\n  min: 50\n  max: 4000\ndirection: 0\ncolormap: 40\ncursor_color: \"#00FF00\"\n"
         "cursor_linewidth: 2\n",
         7, {50.0, 4000.0}, 0, 7, {0, 255, 0, 255}, 2, nullptr},
        {"null cursor colour",
         "audible_range:\n  min: 50\n  max: 4000\ndirection: 0\ncursor_color:\ncursor_linewidth: 2\n", 7,
         {50.0, 4000.0}, 0, 7, {0, 0, 0, 255}, 2, nullptr},
        {"colormap 25 in the configuration", "", 25, {100.0, 3000.0}, 3, 21, white, 1,
         "Invalid colormap: 25. Must be in [0, 21]. Using 21=DEEPGREEN"},
        {"not YAML", "audible_range: [1, 2\n", 5, {100.0, 3000.0}, 3, 5, white, 1, "Failed to reload config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Direction 3 and the range 100 to 3000 Hz appear in none of the files, so the values read
        // back show which source was used.
        AudioSink sink(config(c.config_colormap, 3, 100.0f, 3000.0f));
        const fs::path path = temp / (std::string(c.name) + ".yaml");
        if (!c.file.empty()) test::write_file_text(path, c.file);
        test::ScopedLogCapture log("AudioSink");
        sink.reload_config(path.string());
        EXPECT_EQ(sink.audible_range(), c.audible);
        EXPECT_EQ(sink.time_direction(), c.direction);
        EXPECT_EQ(sink.colormap(), c.colormap);
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(sink.cursor_colour()[i], c.cursor[i]);
        EXPECT_EQ(sink.cursor_line_width(), c.line_width);
        if (c.log != nullptr) EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

TEST_F(AudioSinkTest, AxisFontFollowsTheConfiguredFont) {
    const fs::path system_font = "/usr/share/fonts/truetype/croscore/Cousine-Regular.ttf";
    if (!fs::exists(system_font)) GTEST_SKIP() << "font " << system_font << " missing";
    const fs::path settings = temp / "sink.yaml";
    test::write_file_text(settings, "audible_range:\n  min: 50\n  max: 4000\ndirection: 1\ncursor_color: \"#00FF00\"\n"
                                    "cursor_linewidth: 2\n");
    auto record = config();
    // The font is looked for under this record's share_path, which the test can leave without a
    // font and fill later.
    record->share_path = (temp / "fonts").string();
    record->imgui.font = "Cousine-Regular.ttf";
    record->imgui.font_size = 17.0f;
    AudioSink sink(record);

    // No font in the share directory: logged, the other settings still load, no axes.
    test::ScopedLogCapture log("AudioSink");
    sink.reload_config(settings.string());
    EXPECT_EQ(sink.axis_geometry(), nullptr);
    EXPECT_TRUE(log.contains("axisFontPath must exist!")) << log.text();
    EXPECT_EQ(sink.audible_range(), std::make_pair(50.0, 4000.0));
    EXPECT_EQ(sink.cursor_line_width(), 2);

    fs::create_directories(temp / "fonts");
    fs::copy_file(system_font, temp / "fonts" / "Cousine-Regular.ttf");
    // The same sink reloads the same file; the font's arrival is the one change, so axes are built
    // on reload and not just at construction.
    sink.reload_config(settings.string());
    ASSERT_NE(sink.axis_geometry(), nullptr);
    EXPECT_EQ(sink.axis_geometry()->fontHeight, 17);
    EXPECT_EQ(sink.axis_geometry()->axisFontPath, (temp / "fonts" / "Cousine-Regular.ttf").string());
}

TEST_F(AudioSinkTest, SavedSettingsReadBack) {
    const fs::path path = temp / "audio_sink.yaml";
    {
        AudioSink sink(config(4, 2, 30.0f, 7000.0f));
        // The file does not exist yet, so this takes 30 to 7000 Hz from the portal settings.
        // Saving without it would write the constructor's range.
        sink.reload_config(path.string());
        sink.save_config(path.string());
    }
    const YAML::Node saved = YAML::LoadFile(path.string());
    // Keys are collected in the order they stand in the file, so the comparison fixes the written
    // order as well as the names.
    std::vector<std::string> keys;
    for (const auto& entry : saved) keys.push_back(entry.first.as<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"audible_range", "direction", "colormap", "cursor_color",
                                              "cursor_linewidth"}));
    EXPECT_EQ(saved["cursor_color"].as<std::string>(), "#FFFFFFFF");
    EXPECT_EQ(saved["audible_range"]["min"].as<double>(), 30.0);
    EXPECT_EQ(saved["audible_range"]["max"].as<double>(), 7000.0);
    EXPECT_EQ(saved["direction"].as<int>(), 2);
    EXPECT_EQ(saved["colormap"].as<int>(), 4);
    EXPECT_EQ(saved["cursor_linewidth"].as<int>(), 1);

    // Another application setting: the file wins.
    AudioSink sink(config(9, 0, 20.0f, 10000.0f));
    sink.reload_config(path.string());
    EXPECT_EQ(sink.audible_range(), std::make_pair(30.0, 7000.0));
    EXPECT_EQ(sink.time_direction(), 2);
    EXPECT_EQ(sink.colormap(), 4);
}

TEST_F(AudioSinkTest, WithoutADeviceThePicturesAreDrawnAndPlaySaysWhy) {
    struct Case {
        const char* driver;
        bool device_opens;
    };
    const std::vector<Case> cases = {{"dummy", true}, {"no_such_audio_driver", false}};
    const char* before = std::getenv("SDL_AUDIODRIVER");
    // The value is copied because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string restore = before != nullptr ? before : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        auto sink = portal_sink();
        // The driver is put back before any check, so an assertion that ends the test early cannot
        // leave the unknown driver set for later tests.
        if (restore.empty()) {
            unsetenv("SDL_AUDIODRIVER");
        } else {
            setenv("SDL_AUDIODRIVER", restore.c_str(), 1);
        }
        EXPECT_EQ(sink->ready(), c.device_opens);
        EXPECT_EQ(sink->device_error().empty(), c.device_opens) << sink->device_error();
        if (!c.device_opens) EXPECT_NE(sink->device_error().find(c.driver), std::string::npos) << sink->device_error();

        IQChannels output;
        output.channels = {test::complex_tone(100.0, 1.0, 9980.0, 0.5), test::complex_tone(200.0, 1.0, 9980.0, 0.5)};
        sink->consume_audio(output, test::region(0.0, 0.5, 1e9, 9980.0));
        ASSERT_EQ(sink->state(), AudioSink::kReady);
        // The pictures need a size to be drawn at; no window exists here to supply one.
        sink->set_content_size(800.0f, 600.0f, 23.0f);
        EXPECT_TRUE(test::wait_until([&] { return sink->display_has_data(); }))
            << "the spectrogram and PSD are drawn with or without a device";
        sink->play();
        // Without a device play must leave the sink stopped, although the audio itself is ready.
        EXPECT_EQ(sink->playing(), c.device_opens);
        sink->stop();
    }
}

}  // namespace
}  // namespace telmora
