// Raw-data processing from a portal as the user starts it: portal_harness in a real window
// under Xvfb over a collection the engine tiled from a synthetic tone, with a candidate
// region and a processor.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/engine_iq_collection.h"
#include "tests/support/harness_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

using test::run_command;
using test::ToolRun;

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

    // Runs the harness over a candidate of two seconds around the tone; without a frame
    // count the run's end ends the program.
    ToolRun raw_process(const std::string& proc, std::optional<int> after_frames = 3) const {
        const std::string tag = fmt::format("{:.6f},{:.6f},{:.3f},{:.3f}", made_.start_seconds + 1.0,
                                            made_.start_seconds + 3.0, made_.tone_channel_centre_hz - 4000.0,
                                            made_.tone_channel_centre_hz + 4000.0);
        const test::PrivateXServer x(1280, 1024);
        return run_command(fmt::format("{}SDL_AUDIODRIVER=dummy TELMORA_SHARE='{}' '{}' "
                               "--collection '{}' {} --tag {} --raw-process {} --wait-iq 60",
                               x.env(), share_.path().string(), harness_.string(), (work_->path() / "data").string(),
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

TEST_F(PortalRawDataTest, TheAudioProcessorFillsTheAudioSinkAndItsDisplay) {
    // Frames enough for the sink's display worker to draw its first picture.
    const ToolRun result = raw_process("com.telmora.iq_proc.natural_audio", 120);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("iq: state=2 sink=com.telmora.iq_sink.audio_sink error=\n"), std::string::npos)
        << result.output;
    // Two seconds of an 8 kHz band mapped onto the audible range at 48000 frames a second.
    EXPECT_NE(result.output.find("audio: length=76953 display_has_data=1"), std::string::npos) << result.output;
}

TEST_F(PortalRawDataTest, AnAudioRunWithoutAFrameCountEndsOnceTheDisplayHasDrawn) {
    const ToolRun result = raw_process("com.telmora.iq_proc.natural_audio", std::nullopt);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("iq: state=2 sink=com.telmora.iq_sink.audio_sink error=\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("audio: length=76953 display_has_data=1"), std::string::npos) << result.output;
}

TEST_F(PortalRawDataTest, AnUnknownProcessorFails) {
    const ToolRun result = raw_process("com.telmora.iq_proc.missing");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("iq: state=3 sink=com.telmora.iq_sink.file_sink error=Failed to find proc "
                                 "com.telmora.iq_proc.missing"),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace telmora
