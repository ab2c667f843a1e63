/*
 * Checks the YAML file that keeps display settings per collection, plus one export folder shared
 * by them all. The file on disk is the common state: an object sees what another one saved after
 * it was created. A save returns an empty string on success and the reason otherwise, while values
 * that cannot be used are read as absent.
 */
#include "client/portal/display_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

class DisplaySettingsFileTest : public testing::Test {
protected:
    void SetUp() override { test::register_test_loggers(); }
    fs::path path() const { return dir_.path() / kDisplaySettingsFile; }
    test::TempDir dir_;
};

TEST_F(DisplaySettingsFileTest, EachCollectionKeepsItsOwnEntryAndTheExportFolderStays) {
    DisplaySettingsFile file(path());
    EXPECT_EQ(file.collection("aaa"), CollectionDisplaySettings{}) << "nothing kept yet";
    EXPECT_FALSE(file.export_folder());

    const CollectionDisplaySettings first{PowerRange{2.5, 61.25}, 16, false};
    // Both optionals are empty, so the round trip must keep "not set" apart from a stored value.
    const CollectionDisplaySettings second{std::nullopt, std::nullopt, true};
    EXPECT_EQ(file.save_collection("aaa", first), "");
    // Saved between two collections on purpose: the later save of "bbb" rewrites the file and must
    // carry the folder and "aaa" along.
    EXPECT_EQ(file.save_export_folder("/tmp/pictures"), "");
    EXPECT_EQ(file.save_collection("bbb", second), "");
    // A second writer (another portal) reads the file afresh.
    const DisplaySettingsFile other(path());
    EXPECT_EQ(other.collection("aaa"), first);
    EXPECT_EQ(other.collection("bbb"), second);
    EXPECT_EQ(other.export_folder(), fs::path("/tmp/pictures"));

    const CollectionDisplaySettings changed{PowerRange{-3.0, 10.0}, 2, true};
    EXPECT_EQ(other.save_collection("aaa", changed), "");
    EXPECT_EQ(file.collection("aaa"), changed);
    EXPECT_EQ(file.collection("bbb"), second);
    EXPECT_EQ(file.export_folder(), fs::path("/tmp/pictures"));
    EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
}

TEST_F(DisplaySettingsFileTest, ValuesThatCannotBeUsedAreLeftOut) {
    // Only the faulty value is dropped, not the whole entry: the reversed range 10..5 goes but
    // colour map 3 stays, and map 22 goes but the range 1..5 stays. Half a range counts as none.
    const struct {
        const char* name;
        const char* text;
        CollectionDisplaySettings expected;
    } cases[] = {
        {"not YAML", "collections: [\n", {}},
        {"not a map", "- 1\n- 2\n", {}},
        {"reversed range", "collections:\n  aaa:\n    power_min: 10\n    power_max: 5\n    colormap: 3\n",
         {std::nullopt, 3, false}},
        {"half a range", "collections:\n  aaa:\n    power_max: 5\n", {}},
        {"a range that is no number", "collections:\n  aaa:\n    power_min: low\n    power_max: 5\n", {}},
        {"colour map out of range", "collections:\n  aaa:\n    power_min: 1\n    power_max: 5\n    colormap: 22\n",
         {PowerRange{1, 5}, std::nullopt, false}},
        {"negative colour map", "collections:\n  aaa:\n    colormap: -1\n    psd_follows_colour_range: true\n",
         {std::nullopt, std::nullopt, true}},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the file is read.
        std::ofstream(path(), std::ios::trunc) << c.text;
        const DisplaySettingsFile file(path());
        EXPECT_EQ(file.collection("aaa"), c.expected) << c.name;
    }
    // A file that cannot be read is replaced by a good one on the next save.
    std::ofstream(path(), std::ios::trunc) << "collections: [\n";
    const DisplaySettingsFile file(path());
    // Colour map 0 is a valid number and must not come back as "not set".
    const CollectionDisplaySettings kept{PowerRange{1, 2}, 0, false};
    EXPECT_EQ(file.save_collection("aaa", kept), "");
    EXPECT_EQ(file.collection("aaa"), kept);
}

TEST_F(DisplaySettingsFileTest, AWriteThatFailsSaysWhyAndLeavesTheFile) {
    // The parent folder does not exist, which makes the write fail; the save must not create it.
    const DisplaySettingsFile file(dir_.path() / "missing" / kDisplaySettingsFile);
    const std::string why = file.save_collection("aaa", CollectionDisplaySettings{PowerRange{1, 2}, 0, false});
    EXPECT_NE(why.find("cannot be written"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

}  // namespace
}  // namespace telmora
