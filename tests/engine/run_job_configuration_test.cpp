// run_job --configure-only makes a data directory the engine's local backend in the share's
// configuration; the demo relies on it. A configuration file that did not load is kept as the
// user wrote it, so the tool then fails with the load's cause instead of saying it configured.

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

enum class Start { NoFile, UnparsableFile, FolderInItsPlace, LinkAtTheOldTemporaryName };

struct Case {
    const char* name;
    Start start;
    int status;
    const char* printed;  // after the configuration file's path
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"NewConfiguration", Start::NoFile, 0, ""},
    {"UnparsableFile", Start::UnparsableFile, 1, " was not changed: * Unable to parse config file"},
    {"FolderInItsPlace", Start::FolderInItsPlace, 1, " was not changed: the file could not be written"},
    // The name writers once shared for their temporary file: a link there is not written through.
    {"LinkAtTheOldTemporaryName", Start::LinkAtTheOldTemporaryName, 0, ""},
};

class RunJobConfigureOnly : public testing::TestWithParam<Case> {};

TEST_P(RunJobConfigureOnly, ConfiguresOrSaysWhyNot) {
    const Case& c = GetParam();
    test::TempDir dir;
    const fs::path share = dir / "share";
    const fs::path config = share / "telmora_config.yml";
    const fs::path data = dir / "data";
    fs::create_directories(share);
    if (c.start == Start::UnparsableFile) test::write_file_text(config, "server: [unclosed\n");
    if (c.start == Start::FolderInItsPlace) fs::create_directories(config);
    const fs::path users_file = dir / "users_file.txt";
    test::write_file_text(users_file, "the user's own file\n");
    if (c.start == Start::LinkAtTheOldTemporaryName) fs::create_symlink(users_file, config.string() + ".tmp");
    const std::string before = c.start == Start::UnparsableFile ? test::read_file_text(config) : std::string();

    int status = -1;
    {
        test::ChildProcess child({std::string(TELMORA_TEST_TOOLS_DIR) + "/run_job", "--data", data.string(),
                                  "--configure-only"},
                                 {"TELMORA_SHARE=" + share.string()}, dir / "output.txt");
        status = child.wait_for_exit(std::chrono::minutes(1)).value_or(-1);
    }
    const std::string output = test::read_file_text(dir / "output.txt");
    EXPECT_EQ(status, c.status) << output;
    if (c.status == 0) {
        EXPECT_NE(output.find("CONFIGURED: " + config.string()), std::string::npos) << output;
        EXPECT_NE(test::read_file_text(config).find(data.string()), std::string::npos);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
        EXPECT_EQ(test::read_file_text(users_file), "the user's own file\n");
        return;
    }
    EXPECT_NE(output.find("FAILED: " + config.string() + c.printed), std::string::npos) << output;
    EXPECT_EQ(output.find("CONFIGURED"), std::string::npos) << output;
    if (c.start == Start::UnparsableFile) EXPECT_EQ(test::read_file_text(config), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunJobConfigureOnly, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
