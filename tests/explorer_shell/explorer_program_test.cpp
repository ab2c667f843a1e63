// The explorer program as a user starts it, under the virtual X server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

using ProgramRun = test::ShellResult;

// Runs the explorer with `arguments` and an empty share directory of its own;
// `environment` goes in front of the command (for example "env -u DISPLAY").
ProgramRun run_explorer(const fs::path& share, const std::string& arguments, const std::string& environment = "") {
    // `environment` has to come first: with "env -u NAME" in front, the assignments become
    // arguments of env, which accepts them, and without it the shell applies them itself. The
    // paths stand in single quotes, so they may contain spaces but no single quote.
    const std::string command = environment + " TELMORA_SHARE='" + share.string() + "' SDL_AUDIODRIVER=dummy '" +
                                TELMORA_BINARY_DIR + "/telmora_explorer' " + arguments;
    return test::run_shell(command);
}

// The directory check comes first because fs::is_empty throws for a path that does not exist.
bool is_empty_folder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

struct HelpCase {
    const char* name;
    const char* arguments;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class ExplorerHelp : public testing::TestWithParam<HelpCase> {};

// The share is new and empty before the run, so finding it empty afterwards shows that help ends
// the program before it stores a configuration or an agreement.
TEST_P(ExplorerHelp, PrintsUsageAndCreatesNothing) {
    test::TempDir share;
    const ProgramRun run = run_explorer(share.path(), GetParam().arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("GUI client"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Usage:\n  Telmora"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("-h, --help  Print usage"), std::string::npos) << run.output;
    EXPECT_TRUE(is_empty_folder(share.path()));
}

// The last case shows that an extra word after the option neither fails the run nor changes the
// help.
INSTANTIATE_TEST_SUITE_P(Cases, ExplorerHelp,
                         testing::Values(HelpCase{"short", "-h"}, HelpCase{"long", "--help"},
                                         HelpCase{"with_other_words", "--help extra"}),
                         [](const testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

// The option is refused with status 1, its name appears in the output, and as with the help
// nothing is left in the share.
TEST(ExplorerProgram, UnknownOptionFails) {
    test::TempDir share;
    const ProgramRun run = run_explorer(share.path(), "--bogus");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("bogus"), std::string::npos) << run.output;
    EXPECT_TRUE(is_empty_folder(share.path()));
}

TEST(ExplorerProgram, WithoutDisplayExplainsAndFails) {
    test::TempDir share;
    // Both variables are removed, since either an X11 or a Wayland display could let the window
    // open. Only the started program loses them; the test process keeps its own.
    const ProgramRun run = run_explorer(share.path(), "", "env -u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Failed to setup imgui"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Unable to setup imgui"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace telmora
