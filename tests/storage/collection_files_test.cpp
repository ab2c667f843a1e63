// Names of collection files and the variants that create their folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/storage/collection_files.h"
#include "tests/storage/storage_fixtures.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Pairs a call with the name it should give. The call is stored as a function so that it runs
// inside the test body and not while the cases are being registered.
struct NameCase {
    const char* name;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
    std::function<std::string()> build;
    std::string expected;
};

class CollectionFileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CollectionFileNames, FormsTheName) { EXPECT_EQ(GetParam().build(), GetParam().expected); }

// The cases pin down the joining rules: a trailing separator is not doubled, a relative folder
// stays relative, and the fragmented flag adds one folder level. Indices are plain decimals
// without padding; 18446744073709551615 is 2^64 - 1, so the index has to stay an unsigned 64-bit
// value all the way into the name.
INSTANTIATE_TEST_SUITE_P(
    Builders, CollectionFileNames,
    ::testing::Values(
        NameCase{"Checkpoint", [] { return chk_path("data/prep", "B"); }, "data/prep/B.chk"},
        NameCase{"Details", [] { return tmc_path("data/prep", "B"); }, "data/prep/B.tmc"},
        NameCase{"Identity", [] { return uuid_path("/abs/dir", "B"); }, "/abs/dir/B.uuid"},
        NameCase{"TrailingSeparator", [] { return tmc_path("data/prep/", "B"); }, "data/prep/B.tmc"},
        NameCase{"MetadataMerged", [] { return tmm_path("data/prep", "B", false); }, "data/prep/B.tmm"},
        NameCase{"MetadataFragmented", [] { return tmm_path("data/prep", "B", true); },
                 "data/prep/fragmented/B.tmm"},
        NameCase{"IqMetadata", [] { return iqm_path("data/prep", "B", true); }, "data/prep/fragmented/B.iqm"},
        NameCase{"TileDataZero", [] { return tms_path("data/prep", "B", 0, true); },
                 "data/prep/fragmented/B-0.tms"},
        NameCase{"TileDataNoLeadingZeros", [] { return tms_path("data/prep", "B", 12, false); },
                 "data/prep/B-12.tms"},
        NameCase{"IqData", [] { return iqs_path("d", "B", 18446744073709551615ull, false); },
                 "d/B-18446744073709551615.iqs"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three levels are missing at first: data, prep and fragmented. The returned name must equal that
// of the plain function, so callers can create with one and look up with the other.
TEST(CollectionFilesMkdirs, CreatesEveryMissingLevelOnceAndReturnsThePlainName) {
    storage_test::ScratchDir scratch;
    const std::string dir = (scratch.path() / "data" / "prep").string();
    const std::string path = tms_path_mkdirs(dir, "B", 3, true);
    EXPECT_EQ(path, tms_path(dir, "B", 3, true));
    EXPECT_TRUE(fs::is_directory(scratch.path() / "data" / "prep" / "fragmented"));
    EXPECT_FALSE(fs::exists(path));  // only folders are made
    // A folder's write time changes when an entry is added to it, so an equal stamp after the
    // second call shows that repeating the call left the folder alone.
    const auto stamp = fs::last_write_time(scratch.path() / "data" / "prep" / "fragmented");
    EXPECT_EQ(tms_path_mkdirs(dir, "B", 3, true), path);
    EXPECT_EQ(fs::last_write_time(scratch.path() / "data" / "prep" / "fragmented"), stamp);

    EXPECT_EQ(chk_path_mkdirs(dir, "B"), chk_path(dir, "B"));
    // With the flag off, the folder itself is the last level to be created.
    EXPECT_EQ(iqm_path_mkdirs((scratch.path() / "other").string(), "B", false),
              iqm_path((scratch.path() / "other").string(), "B", false));
    EXPECT_TRUE(fs::is_directory(scratch.path() / "other"));
}

TEST(CollectionFilesMkdirs, RegularFileInTheWayRaisesTheDirectoryError) {
    storage_test::ScratchDir scratch;
    const std::string blocker = scratch.file("blocker");
    test::write_file_bytes(blocker, {1, 2, 3});
    try {
        chk_path_mkdirs(blocker, "B");
        // Reached only if nothing was thrown; without it a call that wrongly succeeds would pass
        // the test.
        FAIL() << "expected a file-system error";
    } catch (const fs::filesystem_error& error) {
        // Two error codes are equal only if number and category both match, so the exception has
        // to carry the generic category and not just the right number.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::not_a_directory)) << error.what();
        // The error names the folder that is blocked, not the checkpoint file that was asked for.
        EXPECT_EQ(error.path1(), fs::path(blocker));
    }
}

}  // namespace
}  // namespace telmora
