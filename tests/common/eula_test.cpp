/*
 * Checks how Eula turns two YAML files in the share folder into acceptance flags and how its
 * setters write decisions back. The fixture points TELMORA_SHARE at a temporary folder before it
 * creates the Config singleton, so a test starts with no decision stored unless it writes a file
 * itself. The tests then build an Eula, query or set its flags and compare them with the files on
 * disk. Log capture starts before the Eula is built, so that messages from its first read are
 * caught too.
 */
#include "common/eula.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/config.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Whole seconds, rounded down, so that a time taken before a store and one taken after it bracket
// the stored value inclusively.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A configuration whose share directory is a fresh temporary folder.
class EulaTest : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // The variable has to be set before create_instance, because the share path is expected to
        // come from it. If the assertion below fails, the test body does not run and touches no
        // other folder.
        setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        Config::create_instance();
        ASSERT_EQ(fs::path(Config::config_struct()->share_path), share_.path());
    }
    void TearDown() override {
        Config::release_instance();
        unsetenv("TELMORA_SHARE");
    }
    fs::path engine_file() const { return share_ / "engine_eula.yml"; }
    fs::path explorer_file() const { return share_ / "explorer_eula.yml"; }

    test::TempDir share_;
};

struct FileCase {
    const char* name;
    // An empty string still creates a file, so it is a different case from no content at all.
    std::optional<std::string> content;  // none: no file
    bool accepted;
    bool logged;  // the file could not be read
};

class EulaFile : public EulaTest, public testing::WithParamInterface<FileCase> {};

TEST_P(EulaFile, DecidesAcceptance) {
    const FileCase& c = GetParam();
    if (c.content) test::write_file_text(engine_file(), *c.content);
    test::ScopedLogCapture log("Eula");
    Eula eula;
    EXPECT_EQ(eula.engine_accepted(), c.accepted);
    // No case writes an explorer file, so this flag must stay false whatever the engine file
    // holds.
    EXPECT_FALSE(eula.explorer_accepted());
    EXPECT_EQ(log.contains("engine_eula.yml"), c.logged) << log.text();
}

// Any non-null value under the key counts, whatever its type: integer, text and list are all
// accepted. A null value or a root that is not a map means no decision and is not logged; only the
// two malformed documents are.
INSTANTIATE_TEST_SUITE_P(
    Cases, EulaFile,
    testing::Values(FileCase{"Missing", std::nullopt, false, false},
                    FileCase{"Empty", "", false, false},
                    FileCase{"NullValue", "accepted: ~\n", false, false},
                    FileCase{"NoValue", "accepted:\n", false, false},
                    FileCase{"Integer", "accepted: 1765000000\n", true, false},
                    FileCase{"Text", "accepted: yes please\n", true, false},
                    FileCase{"List", "accepted: [1, 2]\n", true, false},
                    FileCase{"OtherKeyOnly", "declined: 1765000000\n", false, false},
                    FileCase{"ScalarRoot", "accepted\n", false, false},
                    FileCase{"Unparseable", "accepted: [1765000000\n", false, true},
                    FileCase{"TabIndentedGarbage", "accepted: {\n\t: :\n", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EulaTest, DirectoryInPlaceOfTheFileIsNotAccepted) {
    // A directory exists under the right name but has no text to read, so it must be reported,
    // unlike a missing file.
    fs::create_directories(engine_file());
    test::ScopedLogCapture log("Eula");
    Eula eula;
    EXPECT_FALSE(eula.engine_accepted());
    EXPECT_TRUE(log.contains("engine_eula.yml")) << log.text();
}

TEST_F(EulaTest, AcceptanceIsStoredAsTheCurrentTime) {
    Eula eula;
    ASSERT_FALSE(eula.engine_accepted());
    const std::int64_t before = now_seconds();
    eula.set_engine_accepted(true);
    EXPECT_TRUE(eula.engine_accepted());
    const YAML::Node root = YAML::LoadFile(engine_file().string());
    ASSERT_TRUE(root.IsMap());
    EXPECT_EQ(root.size(), 1u);
    const auto stored = root["accepted"].as<std::int64_t>();
    // If the clock reads 100 before the store and 101 after it, both values are correct, hence the
    // inclusive bounds.
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, now_seconds());
    // Another store of the same folder sees it too.
    EXPECT_TRUE(Eula().engine_accepted());
}

TEST_F(EulaTest, DeclineOverwritesAnEarlierAcceptance) {
    test::write_file_text(engine_file(), "accepted: 1765000000\n");
    Eula eula;
    ASSERT_TRUE(eula.engine_accepted());
    eula.set_engine_accepted(false);
    EXPECT_FALSE(eula.engine_accepted());
    // A decline is kept as a null value, the same text the NullValue case reads as not accepted;
    // the file is not deleted.
    EXPECT_EQ(test::read_file_text(engine_file()), "accepted: ~\n");
}

TEST_F(EulaTest, EachProgramKeepsItsOwnFile) {
    Eula eula;
    eula.set_explorer_accepted(true);
    EXPECT_TRUE(eula.explorer_accepted());
    EXPECT_FALSE(eula.engine_accepted());
    EXPECT_FALSE(fs::exists(engine_file()));

    // Storing the engine decision leaves the explorer file alone, and the reread
    // takes the explorer flag from that file.
    test::write_file_text(explorer_file(), "accepted: ~\n");
    // The explorer flag was true until now, so the false expected below can only come from the
    // file changed by hand.
    eula.set_engine_accepted(true);
    EXPECT_EQ(test::read_file_text(explorer_file()), "accepted: ~\n");
    EXPECT_FALSE(eula.explorer_accepted());
    EXPECT_TRUE(eula.engine_accepted());
}

TEST_F(EulaTest, DecisionThatCannotBeStoredIsLoggedAndDoesNotLast) {
    fs::create_directories(engine_file());  // the file cannot be opened for writing
    test::ScopedLogCapture log("Eula");
    Eula eula;
    eula.set_engine_accepted(true);
    EXPECT_TRUE(log.contains("could not be stored")) << log.text();
    // The flag follows what can be read back, not the argument just passed.
    EXPECT_FALSE(eula.engine_accepted());
}

}  // namespace
}  // namespace telmora
