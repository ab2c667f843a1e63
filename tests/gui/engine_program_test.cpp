// The engine program as a user starts it: its command line, a start without a
// display, and a start on an X server of the test's own where a click on OK
// lists the archive objects of a prepared share directory.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/eula.h"
#include "server/engine/oda_file_list.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string engine() { return TELMORA_ENGINE_PROGRAM; }

struct CommandLineCase {
    const char* name;
    const char* arguments;
    int status;
    std::vector<const char*> output_parts;
};

class EngineProgramCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(EngineProgramCommandLine, ExitsWithItsStatusAndMakesNoShareFolderForHelp) {
    const auto& c = GetParam();
    test::TempDir dir;
    const fs::path share = dir / "share";
    const auto result = test::run_shell("env -u DISPLAY TELMORA_SHARE=" + share.string() + " " + engine() + " " + c.arguments);
    EXPECT_EQ(result.status, c.status) << result.output;
    for (const char* part : c.output_parts) EXPECT_NE(result.output.find(part), std::string::npos) << part << "\n" << result.output;
    // Options are handled before the configuration is read, so they leave no share folder.
    if (std::string(c.arguments) != "") {
        EXPECT_FALSE(fs::exists(share)) << c.arguments;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, EngineProgramCommandLine,
    testing::Values(
        CommandLineCase{"help_long", "--help", 0, {"GUI server", "Telmora", "-h, --help", "Print help"}},
        CommandLineCase{"help_short", "-h", 0, {"GUI server", "Usage:"}},
        CommandLineCase{"unknown_option", "--bogus", 1, {"bogus", "Usage:"}},
        CommandLineCase{"no_display", "", 1, {"Telmora Engine cannot run: imgui_utils::setup() failed", "DISPLAY environment variable is missing"}}),
    [](const auto& info) { return std::string(info.param.name); });

std::shared_ptr<OpenDataArchiveFile> listed(const char* object, double freq, double start, const char* name) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = object;
    f->center_frequency = freq;
    f->bandwidth = 187.5;
    f->start_utc = start;
    f->duration = 60.0;
    f->size_bytes = 1000;
    f->downlink_link = std::string("http://127.0.0.1/files/") + name;
    return f;
}

// The engine on an X server of this test only, so that no other test's window can take
// its clicks.
class EngineOnOwnDisplay {
public:
    explicit EngineOnOwnDisplay(const fs::path& share) : x_(kScreenWidth, kScreenHeight) {
        program_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{engine()},
            std::vector<std::string>{"DISPLAY=" + x_.display(), "TELMORA_SHARE=" + share.string()});
        window_ = test::find_window(x_, "Telmora Engine", 30s);
    }

    unsigned long window() const { return window_; }
    test::ChildProcess& program() { return *program_; }
    test::WindowInput input() const { return test::WindowInput(x_, window_); }

    // Screenshots until one passes `found`, for up to 20 s; the last one is written to `png`.
    std::optional<test::Screenshot> shown(const fs::path& png,
                                          const std::function<bool(const test::Screenshot&)>& found) {
        std::optional<test::Screenshot> shot;
        const bool seen = test::wait_until(
            [&] {
                shot = test::Screenshot::take(x_, kScreenWidth, kScreenHeight);
                return shot && found(*shot);
            },
            20s, nullptr, 100ms);
        if (shot) shot->save_png(png);
        return seen ? shot : std::nullopt;
    }

private:
    static constexpr int kScreenWidth = 1024;
    static constexpr int kScreenHeight = 768;

    test::PrivateXServer x_;
    std::unique_ptr<test::ChildProcess> program_;
    unsigned long window_ = 0;
};

const test::PixelTest kLight = [](const test::Rgb& p) { return p.r > 150 && p.g > 150 && p.b > 150; };
const test::PixelTest kRed = [](const test::Rgb& p) { return p.r > 200 && p.g < 60 && p.b < 60; };

TEST(EngineProgramWindow, OkListsTheObjectsOfThePreparedShare) {
    for (const char* program : {"Xvfb", "xdotool", "convert"})
        if (!test::program_on_path(program)) GTEST_SKIP() << program << " is not installed";

    test::TestShare share;
    share.use_local_data_directory();
    share.configure([](ConfigStruct& record) {
        record.server.telmora_public.local = "require";
        record.server.imgui.display_size = {800, 600};
    });
    Eula().set_engine_accepted(true);
    test::write_file_bytes(share.path() / kOdaFileListName,
                           write_oda_file_list({listed("VOYAGER-1", 8400, 200, "blc_guppi_v.0001.raw"),
                                                listed("M31", 1500, 150, "blc_guppi_m.0001.raw"),
                                                listed("VOYAGER-1", 8300, 300, "blc_guppi_v.0000.raw"),
                                                listed("M31", 1500, 100, "blc_guppi_m.0000.raw")}));

    EngineOnOwnDisplay engine_window(share.path());
    ASSERT_NE(engine_window.window(), 0u) << "no engine window";

    // The start screen of an 800 x 600 window at the origin: "OK" below the centre.
    const fs::path before = share.path() / "start.png";
    const fs::path after = fs::path(TELMORA_ENGINE_PROGRAM).parent_path() / "engine_window_objects.png";
    ASSERT_TRUE(engine_window.shown(before, [](const test::Screenshot& s) { return s.count({386, 320, 406, 336}, kLight) > 0; }))
        << "no OK button on the start screen";
    ASSERT_TRUE(engine_window.input().click(396, 328));

    // The object column lists both names (light text rows), and no failure text (red).
    const test::PixelBox objects{10, 45, 390, 95};
    const auto listed_objects =
        engine_window.shown(after, [&](const test::Screenshot& s) { return s.count(objects, kLight) > 0; });
    ASSERT_TRUE(listed_objects) << "see " << after;
    EXPECT_EQ(listed_objects->count(objects, kRed), 0) << "see " << after;
    engine_window.program().stop();
}

TEST(EngineProgramWindow, DecliningTheAgreementExitsWithZeroAndAsksAgain) {
    for (const char* program : {"Xvfb", "xdotool", "convert"})
        if (!test::program_on_path(program)) GTEST_SKIP() << program << " is not installed";

    test::TestShare share;
    share.configure([](ConfigStruct& record) { record.server.imgui.display_size = {800, 600}; });
    EngineOnOwnDisplay engine_window(share.path());
    ASSERT_NE(engine_window.window(), 0u) << "no engine window";

    // "Decline" is the right one of the two buttons under the agreement.
    const fs::path shot = share.path() / "eula.png";
    ASSERT_TRUE(engine_window.shown(shot, [](const test::Screenshot& s) { return s.count({400, 564, 450, 578}, kLight) > 0; }))
        << "no Decline button";
    ASSERT_TRUE(engine_window.input().click(424, 571));
    const auto status = engine_window.program().wait_for_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the window stayed open";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::exists(share.path() / "engine_eula.yml"));
    EXPECT_FALSE(Eula().engine_accepted());
}

}  // namespace
}  // namespace telmora
