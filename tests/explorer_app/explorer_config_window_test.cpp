// The configuration window driven with the mouse (time direction, audible range and its
// test tone) and the splitting of the help text into sections.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/config.h"
#include "common/gui/usage_info.h"
#include "tests/explorer_app/headless_client.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kConfiguration = "Configuration";

TEST(UsageInfo, QuickStartSplitsIntoItsFourteenSections) {
    test::register_test_loggers();
    auto logger = spdlog::get("Client");
    const YAML::Node sections = split_usage_info(quick_start_text(), *logger);
    // The leading spaces show the depth, two for each level below the first: "    Raw Data
    // Processors" is at level three. ImGui does not display "##howto" but counts it in the id,
    // which keeps these headings apart from other items with the same text.
    const std::vector<std::string> headings = {
        "Quick Start##howto",          "Telmora Explorer##howto",   "Backends##howto",
        "  Telmora Public##howto",     "  Local##howto",            "  HTTP##howto",
        "  List of Active Backends##howto", "Spectral Portals##howto", "  Plots##howto",
        "  Controls and Layers##howto", "  Candidate Tags##howto",  "    Raw Data Processors##howto",
        "      Natural Audio##howto",  "      No-op to File##howto",
    };
    // This stops the test on a wrong count, as the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(sections.size(), headings.size());
    for (std::size_t i = 0; i < headings.size(); ++i) {
        EXPECT_EQ(sections[i]["heading"].as<std::string>(), headings[i]);
        const std::string body = sections[i]["body"].as<std::string>();
        EXPECT_FALSE(body.empty()) << headings[i];
        EXPECT_NE(body.front(), '\n');
        EXPECT_NE(body.back(), '\n');
    }
}

TEST(UsageInfo, SplittingStopsAtASectionThatSkipsALevel) {
    test::register_test_loggers();
    struct Case {
        const char* text;
        std::size_t sections;
        const char* error;
    };
    // A heading may go at most one level deeper than the one before it, and the text starts at
    // level zero. In the first case "###" follows "#", so splitting ends with one section and "#
    // Four" is not reached. The second begins at level two and yields none. Going down one level
    // at a time gives all three, and text without a heading gives no sections and no error.
    const Case cases[] = {
        {"\n\t # One\nfirst\n### Three\nthird\n# Four\nfourth", 1, "Invalid usage info section depth: 3"},
        {"## Two\nsecond", 0, "Invalid usage info section depth: 2"},
        {"# One\n## Two\n### Three\nbody", 3, nullptr},
        {"no heading", 0, nullptr},
    };
    for (const Case& c : cases) {
        // Each case has a capture of its own, so an error logged by one cannot count for the next.
        test::ScopedLogCapture each("Client");
        const YAML::Node sections = split_usage_info(c.text, *spdlog::get("Client"));
        EXPECT_EQ(sections.size(), c.sections) << c.text;
        if (c.error) {
            EXPECT_TRUE(each.contains(c.error)) << c.text;
        } else {
            EXPECT_FALSE(each.contains("Invalid usage info")) << c.text;
        }
    }
    const YAML::Node one = split_usage_info("# One\nfirst line\n\n", *spdlog::get("Client"));
    EXPECT_EQ(one[0]["body"].as<std::string>(), "first line");
}

class ConfigWindow : public test::HeadlessClientTest {
protected:
    void SetUp() override {
        HeadlessClientTest::SetUp();
        // The range starts at 440 to 3000 Hz. The slider limits and the measured tone below are
        // worked out from these two values.
        share_.configure([](ConfigStruct& config) {
            config.server.local_backends.clear();
            config.client.portal.audible_range.min = 440.0f;
            config.client.portal.audible_range.max = 3000.0f;
        });
        client_->config_open() = true;
    }
    std::function<void()> window() {
        return [this] { client_->show_config_window(); };
    }
    // Finds the item, presses it and drags by `dx` pixels before releasing.
    bool drag(const std::string& label, float dx) {
        frame(window());
        frame(window());
        ImGuiWindow* config = ImGui::FindWindowByName(kConfiguration);
        if (config == nullptr) return false;
        // The id is computed from the window's own id and the label, so this finds only items
        // drawn directly in the window and not under a further id.
        const ImGuiID id = config->GetIDNoKeepAlive(label.c_str());
        // The pointer is moved over the window in steps of 8 by 4 pixels, with one frame for each
        // position, until ImGui reports the wanted item as hovered. If it never does, the result
        // is false.
        for (float y = config->Pos.y; y < config->Pos.y + config->Size.y; y += 4.0f) {
            for (float x = config->Pos.x; x < config->Pos.x + config->Size.x; x += 8.0f) {
                frame(window(), ImVec2(x, y));
                if (ImGui::GetCurrentContext()->HoveredId != id) continue;
                frame(window(), ImVec2(x, y), true);
                // The movement is spread over four frames with the button held, so a drag of 3000
                // pixels passes through 750, 1500 and 2250. The release comes in a frame of its
                // own at the end point.
                for (int step = 1; step <= 4; ++step) frame(window(), ImVec2(x + dx * step / 4.0f, y), true);
                frame(window(), ImVec2(x + dx, y), false);
                return true;
            }
        }
        return false;
    }
};

TEST_F(ConfigWindow, AudibleSlidersKeepAThousandHertzApart) {
    // The drag goes far past the end of the slider, so the limit decides the value: 3000 - 1000 =
    // 2000 Hz.
    ASSERT_TRUE(drag("Minimum Audible Frequency (Hz)", 3000.0f));
    auto range = Config::config_struct()->client.portal.audible_range;
    EXPECT_FLOAT_EQ(range.min, 2000.0f);
    // The minimum is now 2000, so the maximum may not go below 2000 + 1000 = 3000 Hz, which is
    // where it already stands.
    ASSERT_TRUE(drag("Maximum Audible Frequency (Hz)", -3000.0f));
    range = Config::config_struct()->client.portal.audible_range;
    EXPECT_FLOAT_EQ(range.max, 3000.0f);
    EXPECT_FLOAT_EQ(range.min, 2000.0f);
    ASSERT_TRUE(drag("Minimum Audible Frequency (Hz)", -3000.0f));
    EXPECT_FLOAT_EQ(Config::config_struct()->client.portal.audible_range.min, 5.0f);
    const YAML::Node file = YAML::LoadFile(Config::config_file_path().string());
    EXPECT_FLOAT_EQ(file["client"]["portal"]["audible_range"]["min"].as<float>(), 5.0f);
}

TEST_F(ConfigWindow, DirectionChangeIsWrittenAndReloadsPortalsInTheSameFrame) {
    auto backend = std::make_shared<test::MockBackendClient>();
    auto record = std::make_shared<test::PortalRecord>();
    PortalRequest request;
    request.collection = test::make_test_collection(std::string(32, 'a'), false);
    request.backend = backend;
    {
        std::lock_guard lock(client_->portals_mutex());
        // The portal is put straight into the client's map, with no load or listing, because only
        // the reload call on it is of interest.
        client_->portals()[std::string(32, 'a')] = {std::make_shared<test::RecordingPortal>(request, record), backend};
    }
    ASSERT_TRUE(click(window(), kConfiguration, "Spectrogram Direction"));
    ImGuiWindow* combo = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        // An open combo is a popup window of its own whose name begins with "##Combo_". Calling
        // rfind with position 0 tests for that prefix alone.
        if (w->Active && std::string(w->Name).rfind("##Combo_", 0) == 0) combo = w;
    }
    ASSERT_NE(combo, nullptr);
    const std::string third = std::string("3. Time ") + "\xef\x81\xa2" + ", Frequency " + "\xef\x81\xa1";
    ASSERT_TRUE(click(window(), combo->Name, third));
    // The entries are numbered from 1 on screen but stored from 0, so "3." is saved as 2.
    EXPECT_EQ(Config::config_struct()->client.portal.time_direction, 2);
    const YAML::Node file = YAML::LoadFile(Config::config_file_path().string());
    EXPECT_EQ(file["client"]["portal"]["time_direction"].as<int>(), 2);
    // Nothing is waited for between the click and this check, so the reload has to happen within
    // the frames of the click, and just once.
    EXPECT_EQ(record->reloads, 1);
    {
        std::lock_guard lock(client_->portals_mutex());
        client_->portals().clear();
    }
}

TEST_F(ConfigWindow, TestPlaysTheMinimumFrequencyUntilStop) {
    test::TempDir out;
    const fs::path wave = out / "tone.raw";
    // SDL's disk driver writes the samples to a file instead of a sound card. The variables have
    // to be set before the device is opened, because SDL picks its driver then.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", wave.c_str(), 1);
    client_->open_tone_device();
    if (!client_->device_open()) GTEST_SKIP() << "SDL's disk audio driver is not available";
    // The counter is not assumed to start at zero, so progress is measured from here.
    const std::uint64_t before = client_->tone().frames_read();
    ASSERT_TRUE(click(window(), kConfiguration, "Test##min"));
    EXPECT_TRUE(client_->tone_playing());
    // The device plays at its own pace. Of 0.2 s of tone, all but the buffers the driver
    // and the file still hold reach the file: more than the 0.1 s checked below.
    constexpr std::uint64_t kFrames = 4800;
    const auto played = [&] { return client_->tone().frames_read() - before; };
    // Twice 4800 frames is 9600, or 0.2 s at 48000 frames a second.
    ASSERT_TRUE(test::wait_until([&] { return played() >= 2 * kFrames; },
                                 [&] { return std::to_string(played()) + " frames of tone"; }));
    // The tone was started from the minimum's button and is stopped from the maximum's, so either
    // row can end it.
    ASSERT_TRUE(click(window(), kConfiguration, "Stop##max"));
    EXPECT_FALSE(client_->tone_playing());

    std::ifstream in(wave, std::ios::binary);
    std::vector<float> samples;
    float value = 0.0f;
    while (in.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(value);
    // The driver writes silence while the device is paused: the tone lies between the first
    // and the last sound.
    const auto sound = [](float s) { return s != 0.0f; };
    const auto first = std::find_if(samples.begin(), samples.end(), sound);
    ASSERT_NE(first, samples.end()) << "no tone in " << wave;
    // base() of a reverse iterator points one past the element it found, so this is the end of the
    // range that still includes the last sound.
    const auto end = std::find_if(samples.rbegin(), samples.rend(), sound).base();
    // The samples are counted here, not frames. With two channels, 2 * 4800 samples are 4800
    // frames, which is 0.1 s.
    ASSERT_GT(std::distance(first, end), static_cast<std::ptrdiff_t>(2 * kFrames)) << "less than 0.1 s of tone";
    // Channel 0 of the interleaved stereo frames, between the first and last rising crossing.
    std::vector<std::size_t> rising;
    for (std::size_t i = 2; i < samples.size(); i += 2) {
        // Only the even indices are read, which is channel 0. A crossing is a negative sample
        // followed by one at or above zero, stored as the frame number i / 2.
        if (samples[i - 2] < 0.0f && samples[i] >= 0.0f) rising.push_back(i / 2);
    }
    ASSERT_GE(rising.size(), 10u);
    const double frames = static_cast<double>(rising.back() - rising.front());
    // The crossings enclose one period fewer than their count. For example, 45 of them over 4800
    // frames give 44 / 0.1 s = 440 Hz.
    const double hertz = (rising.size() - 1) / (frames / 48000.0);
    // The tolerance is one per cent of the configured minimum, which covers crossings being placed
    // only to the nearest whole frame.
    EXPECT_NEAR(hertz, 440.0, 4.4);
    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    unsetenv("SDL_DISKAUDIOFILE");
}

}  // namespace
}  // namespace telmora
