// ./run.sh checks its arguments before it installs or builds anything, and then builds and
// starts only the program it was asked for; tools/local-demo.sh checks its own arguments the
// same way. Each runs here as a copy inside a scratch tree whose install, build and demo
// scripts and programs are stand-ins that note each call.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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
    {"Help", "--help", 0, "usage: ./run.sh", ""},
    {"ShortHelp", "-h", 0, "usage: ./run.sh", ""},
    {"Misspelt", "explorr", 2, "Unknown program or option: explorr", ""},
    {"UnknownOption", "--fast engine", 2, "Unknown program or option: --fast", ""},
    {"Engine", "engine --flag value", 0, "",
     "install_deps.sh --programs\nbuild.sh telmora_engine\ntelmora_engine --flag value\n"},
    {"Explorer", "explorer", 0, "", "install_deps.sh --programs\nbuild.sh telmora_explorer\ntelmora_explorer\n"},
    {"Hits", "hits --data d --snr 8", 0, "",
     "install_deps.sh --programs\nbuild.sh telmora_hits\ntelmora_hits --data d --snr 8\n"},
    {"Demo", "", 0, "", "local-demo.sh --gui\n"},
};

class ScriptTree : public testing::Test {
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

class RunScript : public ScriptTree, public testing::WithParamInterface<Case> {};

TEST_P(RunScript, ChecksArgumentsThenBuildsOnlyWhatItStarts) {
    const Case& c = GetParam();
    copy_script("run.sh");
    stand_in("tools/local-demo.sh");
    // The programs stand in the build folder only for the cases that get that far.
    const bool starts_something = c.calls[0] != '\0';
    if (starts_something) {
        stand_in("build/telmora_engine");
        stand_in("build/telmora_explorer");
        stand_in("build/telmora_hits");
    }
    const test::ShellResult result =
        test::run_piped("cd '" + tree_.path().string() + "' && ./run.sh " + c.arguments + " 2>&1");
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.printed), std::string::npos) << result.output;
    EXPECT_EQ(calls(), c.calls);
    if (!starts_something) EXPECT_FALSE(fs::exists(tree_ / "build"));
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

class LocalDemoScript : public ScriptTree, public testing::WithParamInterface<Case> {};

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

// The demo writes and removes only inside a folder it made. Each case lays out DIR, runs the
// demo on it and checks what stayed; the recording's maker is a stand-in that fails, so a run
// that gets past its folder checks stops right after --fresh has done its work.
enum class Layout {
    Missing,
    Empty,
    UsersFiles,
    UsersFilesBesideDemoOnes,
    // A link named like the mark, to a mark elsewhere: anyone can make one, so it marks nothing.
    UsersFilesWithALinkedMark,
    MarkedDemo,
    DemoMadeBeforeTheMark
};

struct FolderCase {
    const char* name;
    Layout layout;
    const char* options;
    bool refused;
    bool user_file_kept;  // data/r.txt, the user's or the demo's own
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

const FolderCase kFolderCases[] = {
    {"UsersFolderFresh", Layout::UsersFiles, "--fresh", true, true},
    {"UsersFolder", Layout::UsersFiles, "", true, true},
    {"UsersFolderGui", Layout::UsersFiles, "--gui", true, true},
    {"UsersFilesBesideDemoOnes", Layout::UsersFilesBesideDemoOnes, "--fresh", true, true},
    {"UsersFolderWithALinkedMark", Layout::UsersFilesWithALinkedMark, "--fresh", true, true},
    {"DemoFolderFresh", Layout::MarkedDemo, "--fresh", false, false},
    {"DemoFolderKept", Layout::MarkedDemo, "", false, true},
    {"DemoMadeBeforeTheMarkFresh", Layout::DemoMadeBeforeTheMark, "--fresh", false, false},
    {"NewFolder", Layout::Missing, "", false, false},
    {"EmptyFolder", Layout::Empty, "--fresh", false, false},
};

class LocalDemoFolder : public ScriptTree, public testing::WithParamInterface<FolderCase> {
protected:
    void SetUp() override {
        ScriptTree::SetUp();
        copy_script("tools/local-demo.sh");
        const fs::path maker = tree_ / "build/bench/make_synthetic_guppi";
        fs::create_directories(maker.parent_path());
        test::write_file_text(maker, "#!/bin/sh\nexit 1\n");
        fs::permissions(maker, fs::perms::owner_all, fs::perm_options::add);
    }
    void put(const fs::path& relative, const std::string& text) {
        fs::create_directories((demo_ / relative).parent_path());
        test::write_file_text(demo_ / relative, text);
    }
    void lay_out(Layout layout) {
        switch (layout) {
            case Layout::Missing: return;
            case Layout::Empty: fs::create_directories(demo_); return;
            case Layout::UsersFiles: put("data/r.txt", "the user's\n"); return;
            case Layout::UsersFilesBesideDemoOnes:
                put("www/made-with.txt", "options\n");
                put("data/r.txt", "the user's\n");
                put("notes.txt", "the user's\n");
                return;
            case Layout::UsersFilesWithALinkedMark:
                put("data/r.txt", "the user's\n");
                test::write_file_text(tree_ / "a mark elsewhere", "mark\n");
                fs::create_symlink(tree_ / "a mark elsewhere", demo_ / ".telmora-demo");
                return;
            case Layout::MarkedDemo: put(".telmora-demo", "mark\n"); [[fallthrough]];
            case Layout::DemoMadeBeforeTheMark:
                put("www/made-with.txt", "earlier options\n");
                put("data/r.txt", "the demo's\n");
                put("share/telmora_config.yml", "server: {}\n");
                put("run_job.log", "COMPLETED\n");
                return;
        }
    }

    const fs::path demo_ = tree_ / "demo folder";
};

TEST_P(LocalDemoFolder, WorksOnlyInAFolderItMade) {
    const FolderCase& c = GetParam();
    lay_out(c.layout);
    const auto before = fs::exists(demo_) ? test::folder_snapshot(demo_) : std::map<std::string, std::string>();
    const test::ShellResult result = test::run_piped("cd '" + tree_.path().string() + "' && tools/local-demo.sh " +
                                                     c.options + " '" + demo_.string() + "' 2>&1");
    if (c.refused) {
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(demo_.string() + " is not a demo folder"), std::string::npos) << result.output;
        EXPECT_EQ(test::folder_snapshot(demo_), before);
        EXPECT_EQ(calls(), "");
        return;
    }
    EXPECT_EQ(result.status, 1) << result.output;  // the recording's stand-in maker fails
    EXPECT_TRUE(fs::is_regular_file(demo_ / ".telmora-demo")) << result.output;
    EXPECT_EQ(fs::exists(demo_ / "data/r.txt"), c.user_file_kept) << result.output;
    if (std::string(c.options) == "--fresh") EXPECT_FALSE(fs::exists(demo_ / "share/telmora_config.yml"));
    EXPECT_NE(calls().find("install_deps.sh --programs"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalDemoFolder, testing::ValuesIn(kFolderCases),
                         [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
