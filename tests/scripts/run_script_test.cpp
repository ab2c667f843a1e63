// ./run.sh checks its arguments before it installs or builds anything, and then builds and
// starts only the program it was asked for; tools/local-demo.sh checks its own arguments the
// same way. Each runs here as a copy inside a scratch tree whose install, build and demo
// scripts and programs are stand-ins that note each call.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    const char* arguments;
    int status;
    const char* printed;  // a line the output must hold
    const char* calls;    // the stand-ins called, in order, with their arguments
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Help", "--help", 2, "usage: ./run.sh", ""},
    {"ShortHelp", "-h", 2, "usage: ./run.sh", ""},
    {"Misspelt", "explorr", 2, "Unknown program or option: explorr", ""},
    {"UnknownOption", "--fast engine", 2, "Unknown program or option: --fast", ""},
    {"Engine", "engine --flag value", 0, "",
     "install_deps.sh --programs\nbuild.sh telmora_engine\ntelmora_engine --flag value\n"},
    {"Explorer", "explorer", 0, "", "install_deps.sh --programs\nbuild.sh telmora_explorer\ntelmora_explorer\n"},
    {"Demo", "", 0, "", "local-demo.sh --gui\n"},
};

class ScriptTree : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        stand_in("scripts/install_deps.sh");
        stand_in("scripts/build.sh");
    }
    void copy_script(const fs::path& relative) {
        fs::create_directories((tree_ / relative).parent_path());
        fs::copy_file(fs::path(TELMORA_SOURCE_DIR) / relative, tree_ / relative, fs::copy_options::overwrite_existing);
    }
    // A script that appends its name and arguments to calls.txt.
    void stand_in(const fs::path& relative) {
        const fs::path path = tree_ / relative;
        fs::create_directories(path.parent_path());
        test::write_file_text(path, "#!/bin/sh\necho \"$(basename \"$0\")${*:+ $*}\" >> \"$(dirname \"$0\")/../calls.txt\"\n");
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    }
    std::string calls() const {
        return fs::exists(tree_ / "calls.txt") ? test::read_file_text(tree_ / "calls.txt") : std::string();
    }

    test::TempDir tree_;
};

using RunScript = ScriptTree;

TEST_P(RunScript, ChecksArgumentsThenBuildsOnlyWhatItStarts) {
    const Case& c = GetParam();
    copy_script("run.sh");
    stand_in("tools/local-demo.sh");
    // The programs stand in the build folder only for the cases that get that far.
    if (c.status == 0) {
        stand_in("build/telmora_engine");
        stand_in("build/telmora_explorer");
    }
    const test::ShellResult result =
        test::run_piped("cd '" + tree_.path().string() + "' && ./run.sh " + c.arguments + " 2>&1");
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.printed), std::string::npos) << result.output;
    EXPECT_EQ(calls(), c.calls);
    if (c.status != 0) EXPECT_FALSE(fs::exists(tree_ / "build"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunScript, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The demo's help names every option; wrong arguments are refused before anything is installed.
const Case kDemoCases[] = {
    {"Help", "--help", 0, "  --explorer ", ""},
    {"HelpNamesGui", "-h", 0, "  --gui ", ""},
    {"HelpNamesFresh", "--help", 0, "  --fresh ", ""},
    {"HelpNamesFolder", "--help", 0, "  DIR ", ""},
    {"UnknownOption", "--fast", 2, "Unknown option --fast", ""},
    {"TwoFolders", "one two", 2, "One demo folder at most: one two", ""},
};

using LocalDemoScript = ScriptTree;

TEST_P(LocalDemoScript, ChecksArgumentsBeforeInstalling) {
    const Case& c = GetParam();
    copy_script("tools/local-demo.sh");
    const test::ShellResult result =
        test::run_piped("cd '" + tree_.path().string() + "' && tools/local-demo.sh " + c.arguments + " 2>&1");
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.printed), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("usage: tools/local-demo.sh"), std::string::npos) << result.output;
    EXPECT_EQ(calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalDemoScript, testing::ValuesIn(kDemoCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
