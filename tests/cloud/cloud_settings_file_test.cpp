// The optional cloud settings file read at start-up.

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/cloud/cloud_settings_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace telmora::cloud {
namespace {

// The defaults passed in carry a bucket name set here, so getting "given" back shows that the
// reader returns its argument and not a freshly built CloudSettings. Neither a missing path nor a
// zero-length file may throw.
TEST(CloudSettingsFile, MissingOrEmptyFileGivesTheDefaults) {
    test::TempDir dir;
    CloudSettings defaults;
    defaults.archive_list_bucket = "given";
    EXPECT_EQ(read_cloud_settings_file(dir / "none.yml", defaults).archive_list_bucket, "given");
    test::write_file_text(dir / "empty.yml", "");
    EXPECT_EQ(read_cloud_settings_file(dir / "empty.yml", defaults).archive_list_bucket, "given");
}

TEST(CloudSettingsFile, KeysOverrideTheirFieldsOnly) {
    test::TempDir dir;
    test::write_file_text(dir / "c.yml",
                          "archive_list_bucket: lists\ns3_endpoint: http://127.0.0.1:4569\n"
                          "request_timeout_ms: 250\nmax_attempts: 1\n");
    const CloudSettings settings = read_cloud_settings_file(dir / "c.yml", CloudSettings());
    EXPECT_EQ(settings.archive_list_bucket, "lists");
    EXPECT_EQ(settings.s3_endpoint, "http://127.0.0.1:4569");
    EXPECT_EQ(settings.request_timeout_ms, 250);
    EXPECT_EQ(settings.max_attempts, 1);
    // This key is absent from the file, so it must still equal the value in the settings passed
    // in.
    EXPECT_EQ(settings.archive_table, CloudSettings().archive_table);
    EXPECT_EQ(settings.region, "us-east-1");
}

// One rejected file: text is written to disk as it stands, and message_part must occur somewhere
// in the resulting error.
struct BadFileCase {
    const char* name;
    const char* text;
    const char* message_part;
};

class CloudSettingsBadFile : public testing::TestWithParam<BadFileCase> {};

TEST_P(CloudSettingsBadFile, IsAStartUpErrorNamingTheProblem) {
    test::TempDir dir;
    test::write_file_text(dir / "c.yml", GetParam().text);
    try {
        read_cloud_settings_file(dir / "c.yml", CloudSettings());
        // FAIL returns from the test, so the checks in the handler run only for an exception
        // thrown by the reader.
        FAIL() << "accepted " << GetParam().text;
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        // The full path is required as well as the problem, so the message alone tells an operator
        // which file to open.
        EXPECT_NE(message.find((dir / "c.yml").string()), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message;
    }
}

// Each case breaks at a different stage: parsing, the top-level shape, the key name, then the type
// of the value.
INSTANTIATE_TEST_SUITE_P(
    Files, CloudSettingsBadFile,
    testing::Values(BadFileCase{"unknown_key", "s3_bucket: x\n", "unknown setting s3_bucket"},
                    BadFileCase{"wrong_kind", "max_attempts: many\n", "max_attempts has a value of the wrong kind"},
                    BadFileCase{"not_a_map", "- a\n- b\n", "is not a map"},
                    BadFileCase{"unparsable", "a: [b\n", "cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora::cloud
