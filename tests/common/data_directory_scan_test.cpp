/*
 * Checks how LocalBackendConfig::populate() scans a data directory: which files it takes into the
 * lists for downloads, public, prep and tags, and how it adds up their sizes. A table test writes
 * accepted and rejected names into one folder, scans, and compares that category's list and byte
 * count with the accepted names. The Scan tests cover several folders at once, repeated scans, a
 * disabled backend, and a data directory that is missing or is a plain file.
 */
#include "common/data_directory_scan.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "common/config_struct.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// 32 lower-case hex digits, the form the scan accepts both as the stem of data files and as the
// name of a collection folder. The cases vary its length and letter case.
const std::string kBase = "0123456789abcdef0123456789abcdef";
const std::string kTag = "01234567-89ab-cdef-0123-456789abcdef.tmt";

struct FolderCase {
    const char* name;
    std::string folder;  // relative to the data directory
    std::vector<std::string> listed;
    std::vector<std::string> ignored;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class ScanFolder : public testing::TestWithParam<FolderCase> {
protected:
    void SetUp() override { test::register_test_loggers(); }

    // Writes `name` with a size that identifies it, returns that size.
    std::uint64_t make_file(const fs::path& folder, const std::string& name, std::uint64_t size) {
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << std::string(size, 'x');
        return size;
    }

    test::TempDir data_;
};

TEST_P(ScanFolder, ListsAndCountsOnlyRecognisedFiles) {
    const FolderCase& c = GetParam();
    std::uint64_t expected_bytes = 0;
    std::uint64_t size = 1;
    // Accepted files get the sizes 1, 2, 3 and so on, so seven of them add up to 28. Each rejected
    // file holds 1000 bytes, more than the accepted ones together, so counting one by mistake
    // shows clearly.
    for (const auto& name : c.listed) expected_bytes += make_file(data_.path() / c.folder, name, size++);
    for (const auto& name : c.ignored) make_file(data_.path() / c.folder, name, 1000);

    LocalBackendConfig backend;
    backend.name = "scan";
    backend.data_directory = data_.path().string();
    backend.populate();
    ASSERT_TRUE(backend.enable);

    // The first folder name picks the list to check, so "prep/fragmented" counts as prep. Public
    // is compared as the whole path instead, because tag files in a collection folder below
    // public/ belong to the tags list, the default here.
    const std::string top = fs::path(c.folder).begin()->string();
    const std::vector<std::string>* files = &backend.tags_files;
    std::uint64_t bytes = backend.tags_bytes;
    if (top == "downloads") {
        files = &backend.downloads_files;
        bytes = backend.downloads_bytes;
    } else if (c.folder == "public") {
        files = &backend.public_files;
        bytes = backend.public_bytes;
    } else if (top == "prep") {
        files = &backend.prep_files;
        bytes = backend.prep_bytes;
    }
    // Sorted as copies, since a directory is read in no fixed order.
    std::vector<std::string> found = *files;
    std::vector<std::string> expected = c.listed;
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(bytes, expected_bytes);
    // Only one folder was filled, so the overall total equals that category's.
    EXPECT_EQ(backend.used_bytes, expected_bytes);
    EXPECT_GT(backend.available_bytes, 0u);
}

const FolderCase kFolderCases[] = {
    {"Downloads",
     "downloads",
     {"blc00_guppi_59000_01234_HIP0000_0001.0000.raw", "blc00_guppi_59000_01234_HIP0000_0001.0000.raw.partial"},
     {"blc00_guppi_59000_01234_HIP0000_0001.0000.RAW", "blc00_guppi_59000_01234_HIP0000_0001.0000.raw.bak",
      "guppi_59000.raw", kBase + ".tmc"}},
    {"Public",
     "public",
     {kBase + ".tmc", kBase + ".tmm", kBase + "-0.tms", kBase + "-12.tms", kBase + ".iqm", kBase + "-3.iqs",
      kBase + ".uuid"},
     {kBase + ".chk", "0123456789ABCDEF0123456789abcdef.tmc", kBase + "-.tms", kBase + ".tmc.tmp", "readme.txt",
      kBase.substr(1) + ".tmc", kBase + ".key"}},
    {"Prep",
     "prep",
     {kBase + ".tmc", kBase + ".tmm", kBase + ".chk", kBase + "-1.tms", kBase + ".iqm", kBase + "-0.iqs",
      kBase + ".key"},
     {kBase + ".chk.tmp", "notes.chk", kBase + ".key.tmp"}},
    {"PrepFragmented", "prep/fragmented", {kBase + ".tmm", kBase + "-4.tms", kBase + "-0.iqs", kBase + ".chk"},
     {"fragment.tms"}},
    {"Tags", kBase, {kTag}, {"01234567-89AB-cdef-0123-456789abcdef.tmt", "tag.tmt", kTag + ".bak"}},
    {"TagsInThePublicFolder", "public/" + kBase, {kTag}, {"tag.tmt"}},
    {"TagsOutsideACollectionFolder", "not_a_collection", {}, {kTag}},
    {"TagsInUpperCaseFolder", "0123456789ABCDEF0123456789ABCDEF", {}, {kTag}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanFolder, testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives the TEST_F tests a suite of their own. They have no parameter, so they must not call
// GetParam().
class Scan : public ScanFolder {};

TEST_F(Scan, TopLevelTagFileIsNotListed) {
    make_file(data_.path(), kTag, 10);
    LocalBackendConfig backend;
    backend.data_directory = data_.path().string();
    backend.populate();
    EXPECT_TRUE(backend.tags_files.empty());
    EXPECT_EQ(backend.used_bytes, 0u);
}

TEST_F(Scan, MissingDataDirectoryIsEmptyButUsable) {
    LocalBackendConfig backend;
    backend.data_directory = (data_.path() / "absent").string();
    backend.populate();
    // An absent directory leaves the backend enabled, with free space still reported, unlike a
    // plain file in its place.
    EXPECT_TRUE(backend.enable);
    EXPECT_TRUE(backend.prep_files.empty());
    EXPECT_EQ(backend.used_bytes, 0u);
    EXPECT_GT(backend.available_bytes, 0u);
}

TEST_F(Scan, TotalsAddUpAcrossFolders) {
    make_file(data_.path() / "downloads", "blc1_guppi_1.raw", 5);
    make_file(data_.path() / "public", kBase + ".tmc", 7);
    make_file(data_.path() / "prep" / "fragmented", kBase + "-0.tms", 11);
    make_file(data_.path() / kBase, kTag, 13);
    LocalBackendConfig backend;
    backend.data_directory = data_.path().string();
    backend.populate();
    EXPECT_EQ(backend.downloads_bytes, 5u);
    EXPECT_EQ(backend.public_bytes, 7u);
    EXPECT_EQ(backend.prep_bytes, 11u);
    EXPECT_EQ(backend.tags_bytes, 13u);
    // 5 + 7 + 11 + 13 = 36, with the fragmented file counted as prep. Once the 7-byte public file
    // is gone, 29 remain.
    EXPECT_EQ(backend.used_bytes, 36u);

    // A rescan replaces the previous results rather than adding to them.
    fs::remove(data_.path() / "public" / (kBase + ".tmc"));
    backend.populate();
    EXPECT_TRUE(backend.public_files.empty());
    EXPECT_EQ(backend.used_bytes, 29u);
}

TEST_F(Scan, DisabledBackendTouchesNothing) {
    make_file(data_.path() / "downloads", "blc1_guppi_1.raw", 5);
    LocalBackendConfig backend;
    backend.data_directory = data_.path().string();
    backend.populate();
    // Makes sure the first scan found something, so that the empty list below comes from clearing
    // and not from an empty start.
    ASSERT_EQ(backend.downloads_files.size(), 1u);
    backend.enable = false;
    backend.populate();
    EXPECT_TRUE(backend.downloads_files.empty());
    EXPECT_EQ(backend.used_bytes, 0u);
    EXPECT_EQ(backend.available_bytes, 0u);
}

TEST_F(Scan, UnreadableDataDirectoryDisablesInsteadOfThrowing) {
    // A data directory that is a regular file: its folders cannot be queried.
    make_file(data_.path(), "plain", 3);
    LocalBackendConfig backend;
    backend.name = "broken";
    backend.data_directory = (data_.path() / "plain").string();
    EXPECT_NO_THROW(backend.populate());
    EXPECT_FALSE(backend.enable);
    EXPECT_EQ(backend.used_bytes, 0u);
}

}  // namespace
}  // namespace telmora
