// The "Find signals" settings file: written whole by the popup and read back; a missing or
// unusable file gives the defaults and is never created by reading.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/overlays/find_signals_settings.h"
#include "common/logging.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

struct Case {
    const char* name;
    const char* text;  // null: no file
    FindSignalsSettings expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SettingsFile : public testing::TestWithParam<Case> {};

TEST_P(SettingsFile, ReadsItsValuesOrTheDefaults) {
    const Case& c = GetParam();
    const test::TempDir folder;
    const auto path = folder / "com.telmora.find_signals.yaml";
    if (c.text != nullptr) test::write_file_text(path, c.text);
    const auto read = read_find_signals_settings(path, *named_logger_or_silent("FindSignals"));
    EXPECT_EQ(read, c.expected);
    EXPECT_EQ(std::filesystem::exists(path), c.text != nullptr) << "reading never creates the file";
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFile,
    testing::Values(Case{"missing", nullptr, {}},
                    Case{"all_values", "snr: 7.5\nmin_drift_hz_s: 0.25\nmax_drift_hz_s: 4\n", {7.5, 0.25, 4.0}},
                    Case{"a_key_missing", "snr: 7.5\nmin_drift_hz_s: 0.25\n", {}},
                    Case{"a_negative_drift", "snr: 7.5\nmin_drift_hz_s: -1\nmax_drift_hz_s: 4\n", {}},
                    Case{"an_snr_of_zero", "snr: 0\nmin_drift_hz_s: 0\nmax_drift_hz_s: 0\n", {}},
                    Case{"not_yaml", "snr: [\n", {}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SettingsFile, WrittenWholeAndReadBack) {
    const test::TempDir folder;
    const auto path = folder / "com.telmora.find_signals.yaml";
    const FindSignalsSettings chosen{12.5, 0.5, 300.0};
    ASSERT_TRUE(write_find_signals_settings(path, chosen, *named_logger_or_silent("FindSignals")));
    EXPECT_EQ(read_find_signals_settings(path, *named_logger_or_silent("FindSignals")), chosen);
    // The search takes them as they are; 0 leaves the largest drift to the collection.
    EXPECT_EQ(chosen.search_settings().max_drift_hz_s, 300.0);
    EXPECT_FALSE(FindSignalsSettings{}.search_settings().max_drift_hz_s.has_value());
    EXPECT_FALSE(write_find_signals_settings(folder / "none" / "x.yaml", chosen, *named_logger_or_silent("FindSignals")));
}

}  // namespace
}  // namespace telmora
