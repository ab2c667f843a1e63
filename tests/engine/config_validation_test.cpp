// The start-up check of the engine's settings: which lines it reports and which
// folders it creates.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/logging.h"
#include "server/gui/config_validation.h"
#include "tests/support/file_contents.h"
#include "tests/support/test_share.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// One entry for the `local_backends` list of a case. The position in the list matters, because the
// expected messages name an entry by its index, as in `server.local_backends[1]`.
struct BackendEntry {
    const char* name;
    const char* folder;  // relative to the test folder
    bool enable;
};

// One run of the check: the settings that go in, the exact text that must come back, and the state
// of the folders afterwards. An empty `expected` means the settings were accepted.
struct ValidationCase {
    // Becomes the last part of the gtest name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* test_name;
    const char* config_errors;
    const char* local;
    std::vector<BackendEntry> backends;
    const char* file_at;                // a regular file placed here first (relative), or nullptr
    std::string expected;               // with "{dir}" for the test folder
    std::vector<const char*> created;   // folders that must exist afterwards
    // Shows how far the check got: in `invalid_public_choice` the data directory `a` is made but
    // `a/downloads` is not.
    std::vector<const char*> absent;    // folders that must not
};

class ConfigValidation : public testing::TestWithParam<ValidationCase> {
protected:
    test::TestShare share;
    test::TempDir dir;
};

TEST_P(ConfigValidation, ReportsAndCreates) {
    const auto& c = GetParam();
    if (c.file_at) test::write_file_text(dir / c.file_at, "a file");
    // Works on a copy, so the edits below are not made to the shared configuration object.
    ConfigStruct config = *Config::config_struct();
    config.server.telmora_public.local = c.local;
    // Dropping the configured backends makes the indexes in the messages match the positions in
    // the case.
    config.server.local_backends.clear();
    for (const auto& entry : c.backends) {
        LocalBackendConfig backend;
        backend.name = entry.name;
        backend.data_directory = (dir / entry.folder).string();
        backend.enable = entry.enable;
        config.server.local_backends.push_back(backend);
    }
    std::string expected = c.expected;
    // Each pass searches from the start until no placeholder is left; 5 is the length of `{dir}`.
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}"))
        expected.replace(at, 5, dir.path().string());

    // The whole text is compared, so an extra, missing or reordered line fails the case. This call
    // must precede the folder checks, since it creates the folders.
    EXPECT_EQ(validate_engine_config(config, c.config_errors, *fetch_named_logger("Server")), expected);
    for (const char* folder : c.created) EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
    for (const char* folder : c.absent) EXPECT_FALSE(fs::exists(dir / folder)) << folder;
}

// In the duplicate case, entry 1 repeats the name `a` and is disabled, yet it is still reported;
// its folder `two` is not made, while `one` and `three` are, without sub folders.
INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigValidation,
    testing::Values(
        ValidationCase{"valid_creates_sub_folders", "", "prevent", {{"a", "a", true}, {"b", "b/deep", true}},
                       nullptr, "",
                       {"a/downloads", "a/public", "a/prep", "b/deep/downloads", "b/deep/public", "b/deep/prep"}, {}},
        ValidationCase{"one_character_error_text_is_not_an_error", "x", "require", {{"a", "a", true}}, nullptr, "",
                       {"a/prep"}, {}},
        ValidationCase{"config_errors_are_copied_and_nothing_made", "* bad key\n", "prevent", {{"a", "a", true}},
                       nullptr, "* bad key\n", {}, {"a"}},
        ValidationCase{"invalid_public_choice", "", "Require", {{"a", "a", true}}, nullptr,
                       "server.local must be one of: require, allow, prevent\n", {"a"}, {"a/downloads"}},
        ValidationCase{"duplicate_names_one_line_per_later_entry", "", "allow",
                       {{"a", "one", true}, {"a", "two", false}, {"b", "three", true}}, nullptr,
                       "server.local_backends[1].name = a is not unique\n", {"one", "three"},
                       {"two", "one/prep", "three/prep"}},
        ValidationCase{"name_comparison_is_case_sensitive", "", "allow", {{"a", "one", true}, {"A", "two", true}},
                       nullptr, "", {"one/prep", "two/prep"}, {}},
        ValidationCase{"data_directory_that_is_a_file", "", "prevent", {{"a", "plain", true}, {"b", "b", true}},
                       "plain", "server.local_backends[0].data_directory = {dir}/plain is not a directory\n", {"b"},
                       {"b/downloads"}},
        ValidationCase{"disabled_backend_is_not_examined", "", "prevent", {{"off", "plain", false}, {"b", "b", true}},
                       "plain", "", {"b/prep"}, {"plain/prep"}}),
    [](const auto& info) { return std::string(info.param.test_name); });

}  // namespace
}  // namespace telmora
