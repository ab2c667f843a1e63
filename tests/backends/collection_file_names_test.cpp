// Which collection files a listing page is taken to name.

#include "client/backends/collection_file_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

// Both are 32 lower-case hex digits, the form a basename must have. Results come out of sorted
// sets, so an expected list holding both must name b first: '0' sorts before 'f'.
const std::string b = "0123456789abcdef0123456789abcdef";
const std::string c = "fedcba9876543210fedcba9876543210";

using Names = std::vector<std::string>;

Names to_vector(const std::set<std::string>& set) { return {set.begin(), set.end()}; }

// Each page is scanned once and its four sets are compared in full, so a case also fails when a
// name turns up under the wrong extension.
TEST(ListingPageNames, Table) {
    struct Case {
        const char* name;
        std::string page;
        Names tmc, tmm, tms, uuid;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // A name must not touch a word character on either side. In the run-together case the first
    // .tmc is followed by a letter and the second basename is preceded by one, so neither counts;
    // a comma between them makes both count. For data files the hyphen and the digits are each
    // optional, and up to twenty digits pass.
    const Case cases[] = {
        {"listing links", "<a href=\"" + b + ".tmc\">" + b + ".tmc</a> <a href=\"" + b + ".tmm\">x</a>",
         {b}, {b}, {}, {}},
        {"data files", b + "-0.tms " + b + "-12.tms " + c + "7.tms", {}, {}, {b, c}, {}},
        {"uuid and duplicates", b + ".uuid\n" + b + ".uuid\n" + c + ".uuid", {}, {}, {}, {b, c}},
        {"upper case is not a name", upper + ".tmc " + upper + ".uuid", {}, {}, {}, {}},
        {"temporary copy counts", b + ".tmc.tmp", {b}, {}, {}, {}},
        {"iq files are not looked for", b + ".iqm " + b + "-0.iqs", {}, {}, {}, {}},
        {"word before the basename", "g" + b + ".tmc _" + b + ".tmm", {}, {}, {}, {}},
        {"separator before the basename", "/" + b + ".tmc \"" + c + ".tmm", {b}, {c}, {}, {}},
        {"word after the extension", b + ".tmcx " + b + ".tmm_ " + b + ".tms2", {}, {}, {}, {}},
        {"hyphen without digits", b + "-.tms", {}, {}, {b}, {}},
        {"twenty digits", b + "-" + std::string(20, '9') + ".tms", {}, {}, {b}, {}},
        {"twenty-one digits", b + "-" + std::string(21, '9') + ".tms", {}, {}, {}, {}},
        {"short basename", b.substr(1) + ".tmc", {}, {}, {}, {}},
        {"page ends inside a name", b + ".tm", {}, {}, {}, {}},
        {"names run together", b + ".tmc" + c + ".tmc", {}, {}, {}, {}},
        {"names split by a comma", b + ".tmc," + c + ".tmc", {b, c}, {}, {}, {}},
    };
    for (const Case& test : cases) {
        const CollectionFileNames names = scan_collection_file_names(test.page);
        EXPECT_EQ(to_vector(names.tmc), test.tmc) << test.name;
        EXPECT_EQ(to_vector(names.tmm), test.tmm) << test.name;
        EXPECT_EQ(to_vector(names.tms), test.tms) << test.name;
        EXPECT_EQ(to_vector(names.uuid), test.uuid) << test.name;
    }
}

TEST(ListingPageNames, DataFileMentionsKeepTheWholeName) {
    const CollectionFileNames names = scan_collection_file_names("x " + b + "-3.tms y " + b + "-40.tms");
    // The tms set would fold both files into one basename; the mentions keep an entry for each, in
    // page order.
    ASSERT_EQ(names.tms_mentions.size(), 2u);
    EXPECT_EQ(names.tms_mentions[0].first, b);
    EXPECT_EQ(names.tms_mentions[0].second, b + "-3.tms");
    EXPECT_EQ(names.tms_mentions[1].second, b + "-40.tms");
}

TEST(ListingPageNames, LongDigitRunsAreNoNames) {
    // The digit run is far over the limit of twenty, so b names no data file, and the scan must
    // still go on to find the .tmc name behind it.
    const std::string page = b + "-" + std::string(1'000'000, '7') + ".tms " + c + ".tmc";
    const CollectionFileNames names = scan_collection_file_names(page);
    EXPECT_TRUE(names.tms.empty());
    EXPECT_EQ(to_vector(names.tmc), Names{c});
}

}  // namespace
}  // namespace telmora
