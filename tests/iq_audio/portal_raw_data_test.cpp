// Raw-data processing from a portal as the user starts it: portal_harness in a real window
// under Xvfb over a collection the engine tiled from a synthetic tone, with a candidate
// region and a processor.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/portal/raw_data_processing.h"
#include "common/storage/collection_files.h"
#include "common/storage/tel_metadatum.h"
#include "tests/support/engine_iq_collection.h"
#include "tests/support/harness_run.h"
#include "tests/support/iq_tile_damage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

using test::run_command;
using test::ToolRun;

// The candidate region: two seconds of 8 kHz around the tone, starting a second into the recording.
constexpr double kRegionStartSeconds = 1.0;
constexpr double kRegionSeconds = 2.0;
constexpr double kRegionBandHz = 8000.0;
// The share directory holds no settings, so the audio sink takes the configuration's
// default audible range, 20 to 10000 Hz.
constexpr double kAudibleWidthHz = 10000.0 - 20.0;
constexpr double kPlaybackFramesPerSecond = 48000.0;

// The region's audio frames: the extraction yields band x duration complex samples (a rate
// equal to the band); the sink plays them as if sampled at the audible width, which
// stretches the band onto the audible range, so the audio lasts band / width times the
// region's duration at the playback rate (16000 samples: 1.6 s, not the region's 2 s).
std::uint64_t expected_audio_frames() {
    const double samples = kRegionBandHz * kRegionSeconds;
    const double audio_seconds = samples / kAudibleWidthHz;
    return static_cast<std::uint64_t>(audio_seconds * kPlaybackFramesPerSecond);
}

class PortalRawDataTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        harness_ = fs::path(TELMORA_TEST_TOOLS_DIR) / "portal_harness";
        if (!test::program_on_path("Xvfb") || !fs::exists(harness_)) return;
        test::register_test_loggers();
        work_ = std::make_unique<test::TempDir>();
        made_ = test::write_engine_iq_collection(work_->path() / "work", work_->path() / "data" / "public",
                                                 test::EngineIQCollectionSpec{});
    }
    static void TearDownTestSuite() { work_.reset(); }
    void SetUp() override {
        if (!work_) GTEST_SKIP() << "Xvfb or portal_harness is missing";
    }

    // Runs the harness over the candidate region of the engine's collection or of the data
    // directory given; without a frame count the run's end ends the program.
    ToolRun raw_process(const std::string& proc, std::optional<int> after_frames = 3, const fs::path& data = {}) const {
        const double start = made_.start_seconds + kRegionStartSeconds;
        const double centre = made_.tone_channel_centre_hz;
        const std::string tag = fmt::format("{:.6f},{:.6f},{:.3f},{:.3f}", start, start + kRegionSeconds,
                                            centre - kRegionBandHz / 2.0, centre + kRegionBandHz / 2.0);
        const test::PrivateXServer x(1280, 1024);
        return run_command(fmt::format("{}SDL_AUDIODRIVER=dummy TELMORA_SHARE='{}' '{}' "
                               "--collection '{}' {} --tag {} --raw-process {} --wait-iq 60",
                               x.env(), share_.path().string(), harness_.string(),
                               (data.empty() ? work_->path() / "data" : data).string(),
                               after_frames ? fmt::format("--after-frames {}", *after_frames) : "", tag, proc));
    }

    static inline fs::path harness_;
    static inline std::unique_ptr<test::TempDir> work_;
    static inline test::EngineIQCollection made_;
    test::TempDir share_;
};

TEST_F(PortalRawDataTest, TheFileProcessorWritesARecording) {
    const ToolRun result = raw_process("com.telmora.iq_proc.noop_file");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("iq: state=2 sink=com.telmora.iq_sink.file_sink error=\n"), std::string::npos)
        << result.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.output, match, std::regex("(^|\n)file: ([^\n]*)\n"))) << result.output;
    const fs::path recording = match[2].str();
    ASSERT_TRUE(fs::exists(recording)) << recording;
    EXPECT_GT(fs::file_size(recording), 0u);
    EXPECT_EQ(recording.extension(), ".sigmf-data");
}

struct AudioRunCase {
    const char* name;
    std::optional<int> after_frames;  // none: the run's end ends the program
};

void PrintTo(const AudioRunCase& c, std::ostream* os) { *os << c.name; }

const AudioRunCase kAudioRuns[] = {
    // Frames enough for the sink's display worker to draw its first picture.
    {"FillsTheAudioSinkAndItsDisplay", 120},
    {"WithoutAFrameCountEndsOnceTheDisplayHasDrawn", std::nullopt},
};

class PortalRawDataAudio : public PortalRawDataTest, public testing::WithParamInterface<AudioRunCase> {};

TEST_P(PortalRawDataAudio, TheAudioProcessorFillsTheAudioSink) {
    const ToolRun result = raw_process("com.telmora.iq_proc.natural_audio", GetParam().after_frames);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("iq: state=2 sink=com.telmora.iq_sink.audio_sink error=\n"), std::string::npos)
        << result.output;
    const std::string audio = fmt::format("audio: length={} display_has_data=1\n", expected_audio_frames());
    EXPECT_NE(result.output.find(audio), std::string::npos) << "expected " << audio << result.output;
}

INSTANTIATE_TEST_SUITE_P(Runs, PortalRawDataAudio, testing::ValuesIn(kAudioRuns),
                         [](const testing::TestParamInfo<AudioRunCase>& info) { return std::string(info.param.name); });

TEST_F(PortalRawDataTest, AnUnknownProcessorFails) {
    const ToolRun result = raw_process("com.telmora.iq_proc.missing");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("iq: state=3 sink=com.telmora.iq_sink.file_sink error=Failed to find proc "
                                 "com.telmora.iq_proc.missing"),
              std::string::npos)
        << result.output;
}

// A changed byte in the region's IQ tile would give other samples: the run fails and the
// panel shows why, as for any failed run.
TEST_F(PortalRawDataTest, ADamagedTileFailsTheRunWithTheCount) {
    const test::TempDir data;
    fs::copy(work_->path() / "data" / "public", data.path() / "public");
    const std::string public_dir = (data.path() / "public").string();
    const auto index = loadIQM(iqm_path(public_dir, made_.basename, false), false, nullptr, 0, "");
    ASSERT_TRUE(index);
    std::shared_ptr<IQMetadatum> tone_tile;
    for (const auto& entry : *index) {
        if (entry->ci == 1 && entry->ti == 0) tone_tile = entry;
    }
    ASSERT_TRUE(tone_tile) << "the tone channel has no first tile";
    test::change_iq_tile_scale(data.path() / "public", made_.basename, *tone_tile);
    const ToolRun result = raw_process("com.telmora.iq_proc.noop_file", 3, data.path());
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("iq: state=3 sink=com.telmora.iq_sink.file_sink error=" + damaged_tiles_error(1)),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace telmora
