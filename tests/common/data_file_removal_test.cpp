// Deleting a local backend's data files, as both configuration windows do: where the
// scanned names are listed, which categories a removal deletes, and that nothing
// outside the data directory, behind a link or against the working directory goes.

#include "common/data_file_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/prep_folder_lock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOtherId = "fedcba9876543210fedcba9876543210";
const std::string kTag = "01234567-89ab-cdef-0123-456789abcdef.tmt";
const std::string kDownload = "blc00_guppi_59000_0001.0000.raw";
// Named like an ordinary download so that the scan lists it; being a link is then what makes the
// removal refuse it.
const std::string kLinkedDownload = "blc01_guppi_link.raw";

void make_file(const fs::path& path) {
    // Creates missing parent folders and rewrites an existing file, so a test can call it again to
    // bring back a deleted one.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "data";
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Registers first, as spdlog::get() returns null for an unknown name and the result is
// dereferenced. Registration has to bear repeated calls, since SetUp() and each use of logger()
// run it.
spdlog::logger& logger() {
    test::register_test_loggers();
    return *spdlog::get("Client");
}

// A data directory with files of every category (tags in a collection folder of the
// data directory and of public/), and a download that is a link to a file elsewhere.
class DataFiles : public testing::Test {
protected:
    // The backend is built last: the listing and choice tests use its file lists without scanning
    // again, so the files and the link have to be there already.
    void SetUp() override {
        test::register_test_loggers();
        for (const std::string& file : kRegular) make_file(data_ / file);
        make_file(outside_ / "elsewhere.raw");
        fs::create_symlink(outside_ / "elsewhere.raw", data_ / "downloads" / kLinkedDownload);
        backend_ = LocalBackendConfig("Beta", data_.path().string(), false);
        ASSERT_TRUE(backend_.enable);
    }

    bool kept(const std::string& relative) const {
        // symlink_status() looks at the entry itself and not at a link's target, so a link would
        // count as kept even with its target gone.
        return fs::symlink_status(data_ / relative).type() != fs::file_type::not_found;
    }

    // ChoiceCase::removed refers to these by position, so the order must stay: 0 is the download,
    // 1 the public file, 2 and 3 are prep with its fragmented folder, 4 and 5 the tag in both
    // collection folders.
    const std::vector<std::string> kRegular = {
        "downloads/" + kDownload,
        "public/" + kId + ".tmc",
        "prep/" + kId + ".chk",
        "prep/fragmented/" + kId + "-3.tms",
        kId + "/" + kTag,
        "public/" + kId + "/" + kTag,
    };
    test::TempDir data_;
    test::TempDir outside_;
    LocalBackendConfig backend_;
};

struct ListCase {
    const char* name;
    DataFileCategory category;
    std::vector<std::string> listed;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListedDataFiles : public DataFiles, public testing::WithParamInterface<ListCase> {};

// The added names must drop out for different reasons: notes.txt and the .raw file in prep are on
// disk but do not fit their category, while the .tmm name fits public but has no file.
TEST_P(ListedDataFiles, AreWhereTheScannedNamesAreNow) {
    const ListCase& c = GetParam();
    // Names the scan would not take for their category, or that are gone since, are left out.
    make_file(data_ / "downloads" / "notes.txt");
    backend_.downloads_files.push_back("notes.txt");
    backend_.public_files.push_back(kId + ".tmm");
    make_file(data_ / "prep" / (kId + ".raw"));
    backend_.prep_files.push_back(kId + ".raw");
    EXPECT_EQ(sorted(listed_data_files(backend_, c.category)), sorted(c.listed));
}

// The linked download is listed although a removal refuses it. Both collection folders hold a tag
// of the same name, and each of the two paths has to appear exactly once, since the sorted lists
// are compared in full.
INSTANTIATE_TEST_SUITE_P(
    Categories, ListedDataFiles,
    testing::Values(
        ListCase{"downloads", DataFileCategory::downloads, {"downloads/" + kDownload, "downloads/" + kLinkedDownload}},
        ListCase{"public", DataFileCategory::public_files, {"public/" + kId + ".tmc"}},
        ListCase{"prep_and_fragmented", DataFileCategory::prep,
                 {"prep/" + kId + ".chk", "prep/fragmented/" + kId + "-3.tms"}},
        ListCase{"tags_of_both_collection_folders", DataFileCategory::tags,
                 {kId + "/" + kTag, "public/" + kId + "/" + kTag}}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

struct ChoiceCase {
    const char* name;
    // The flags stand in the order downloads, public, prep, tags.
    DeleteChoices choices;
    std::vector<bool> removed;  // per entry of kRegular
    std::size_t deleted;
    std::size_t failed;  // the linked download is refused, never followed
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChosenDataFiles : public DataFiles, public testing::WithParamInterface<ChoiceCase> {};

// Besides the counts and the regular files that are left, this checks that the link, its target
// and the folders stay, even folders that are now empty.
TEST_P(ChosenDataFiles, OnlyTheChosenCategoriesGo) {
    const ChoiceCase& c = GetParam();
    const DataFileRemoval result = remove_chosen_data_files(backend_, c.choices, logger());
    EXPECT_EQ(result.deleted, c.deleted);
    EXPECT_EQ(result.failed, c.failed);
    for (std::size_t i = 0; i < kRegular.size(); ++i) EXPECT_EQ(!kept(kRegular[i]), c.removed[i]) << kRegular[i];
    EXPECT_TRUE(fs::is_symlink(data_ / "downloads" / kLinkedDownload));
    EXPECT_TRUE(fs::exists(outside_ / "elsewhere.raw"));
    for (const char* folder : {"downloads", "public", "prep", "prep/fragmented"})
        EXPECT_TRUE(fs::is_directory(data_ / folder)) << folder;
    EXPECT_TRUE(fs::is_directory(data_ / kId));
}

// With all categories chosen, six regular files go and the link counts as the one failure.
// Downloads alone give 1 and 1; the rows without downloads never reach the link and so report no
// failure.
INSTANTIATE_TEST_SUITE_P(
    Choices, ChosenDataFiles,
    testing::Values(
        ChoiceCase{"none", {}, {false, false, false, false, false, false}, 0, 0},
        ChoiceCase{"downloads", {true, false, false, false}, {true, false, false, false, false, false}, 1, 1},
        ChoiceCase{"public", {false, true, false, false}, {false, true, false, false, false, false}, 1, 0},
        ChoiceCase{"prep_and_fragmented", {false, false, true, false}, {false, false, true, true, false, false}, 2, 0},
        ChoiceCase{"tags", {false, false, false, true}, {false, false, false, false, true, true}, 2, 0},
        ChoiceCase{"all", {true, true, true, true}, {true, true, true, true, true, true}, 6, 1}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// A folder on the way that is a link is never followed, whichever folder it is.
// A running job holds its prep folder's lock: removing prep files then would pull its
// working files away under it, so the whole removal is refused with the job's own refusal.
TEST_F(DataFiles, ARemovalWithPrepFilesWaitsForTheJobHoldingTheirFolder) {
    struct Case {
        const char* name;
        bool job_running;
        DeleteChoices choices;
        bool refused;
    };
    const Case cases[] = {
        {"prep files while a job runs", true, {true, true, true, true}, true},
        {"other files while a job runs", true, {true, true, false, true}, false},
        {"prep files once the job ended", false, {true, true, true, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier rows delete files, so each row restores them and scans again. The second row,
        // for instance, removes the regular files outside prep, which the third needs back.
        for (const std::string& file : kRegular) make_file(data_ / file);
        backend_.populate();
        // Optional, as only some rows hold the lock. A held one is released at the end of its row,
        // before the next row starts.
        std::optional<PrepFolderLock> job;
        if (c.job_running) job.emplace(backend_.prep_path());
        const DataFileRemoval result = remove_chosen_data_files(backend_, c.choices, logger());
        if (c.refused) {
            // The lock is taken by this very process, so the refusal names the test's own process
            // id and program name.
            EXPECT_EQ(result.refusal,
                      fmt::format("Another job (process {}, {}) is using the preparation folder {}; wait for it to "
                                  "end or stop it",
                                  getpid(), program_invocation_short_name, backend_.prep_path().string()));
            // Not even the downloads, public files and tags chosen along with prep may go.
            EXPECT_EQ(result.deleted, 0u);
            for (const std::string& file : kRegular) EXPECT_TRUE(kept(file)) << file;
        } else {
            EXPECT_EQ(result.refusal, "");
            EXPECT_FALSE(kept("downloads/" + kDownload));
            EXPECT_EQ(kept("prep/" + kId + ".chk"), !c.choices.prep);
        }
        // Checked while job is still alive: a lock file present then is the job's own, and without
        // a job none may be left.
        EXPECT_EQ(fs::exists(backend_.prep_path() / PrepFolderLock::kFileName), c.job_running)
            << "the removal leaves no lock file of its own";
    }
}

TEST(DataFileRemoval, LinkedFoldersAreRefused) {
    struct Case {
        const char* name;
        std::string linked_folder;  // relative to the data directory, made a link to `outside`
        DeleteChoices choices;
        std::string scanned_name;  // lies in `outside`, listed for the category
        // Fills the category's list by hand, so the refusal is tested whether or not the scan
        // would report a name behind a link.
        std::function<void(LocalBackendConfig&, const std::string&)> list;
    };
    const Case cases[] = {
        {"downloads_folder", "downloads", {true, false, false, false}, kDownload,
         [](LocalBackendConfig& b, const std::string& n) { b.downloads_files = {n}; }},
        {"fragmented_folder", "prep/fragmented", {false, false, true, false}, kId + "-3.tms",
         [](LocalBackendConfig& b, const std::string& n) { b.prep_files = {n}; }},
        {"collection_folder", kOtherId, {false, false, false, true}, kTag,
         [](LocalBackendConfig& b, const std::string& n) { b.tags_files = {n}; }},
        {"public_collection_folder", "public/" + kOtherId, {false, false, false, true}, kTag,
         [](LocalBackendConfig& b, const std::string& n) { b.tags_files = {n}; }},
    };
    for (const Case& c : cases) {
        test::TempDir data;
        test::TempDir outside;
        make_file(outside / c.scanned_name);
        // The folder to be linked must not exist yet, or creating the link would fail, while the
        // parent of a nested one, such as prep for prep/fragmented, has to exist.
        for (const char* folder : {"downloads", "public", "prep"})
            if (c.linked_folder != folder) fs::create_directories(data / folder);
        fs::create_directory_symlink(outside.path(), data / c.linked_folder);
        LocalBackendConfig backend("Beta", data.path().string(), false);
        c.list(backend, c.scanned_name);
        const DataFileRemoval result = remove_chosen_data_files(backend, c.choices, logger());
        EXPECT_EQ(result.deleted, 0u) << c.name;
        // A refused name counts as a failure, which sets it apart from a file that is simply gone
        // and counts as nothing.
        EXPECT_EQ(result.failed, 1u) << c.name;
        EXPECT_TRUE(fs::exists(outside / c.scanned_name)) << c.name;
    }
}

// Listed names are relative to the data directory: with a relative one they would be
// taken from the working directory, so nothing is deleted.
TEST(DataFileRemoval, RelativeDataDirectoryDeletesNothing) {
    // The file lies where the relative name leads from the changed working directory, so a removal
    // that used that directory would find and delete it.
    test::TempDir working;
    make_file(working / "beta" / "public" / (kId + ".tmc"));
    LocalBackendConfig backend;
    backend.name = "Beta";
    backend.data_directory = "beta";
    backend.public_files = {kId + ".tmc"};
    const fs::path previous = fs::current_path();
    fs::current_path(working.path());
    const DataFileRemoval result = remove_chosen_data_files(backend, {true, true, true, true}, logger());
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the temporary directory it points to is removed.
    fs::current_path(previous);
    EXPECT_EQ(result.deleted, 0u);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_TRUE(fs::exists(working / "beta" / "public" / (kId + ".tmc")));
}

// Calls remove_data_files() with one name at a time. Apart from the first, the rows must be
// refused: paths containing "..", even one that leads back inside, a path through a linked folder,
// a link, a folder, an absolute path and an empty name.
TEST(DataFileRemoval, OnlyRegularFilesInsideTheDataDirectory) {
    test::TempDir root;
    test::TempDir outside;
    make_file(outside / "victim.txt");
    make_file(root / "public" / "kept.tmc");
    fs::create_directories(root / "linked");
    fs::create_directory_symlink(outside.path(), root / "public" / "elsewhere");
    fs::create_symlink(outside / "victim.txt", root / "public" / "link.tmc");
    fs::create_directories(root / "public" / "folder.tmc");
    struct Case {
        std::string name;
        bool deleted;
    };
    const Case cases[] = {
        {"public/kept.tmc", true},
        {"../" + outside.path().filename().string() + "/victim.txt", false},
        {"public/../public/kept.tmc", false},
        {"public/elsewhere/victim.txt", false},
        {"public/link.tmc", false},
        {"public/folder.tmc", false},
        {(outside / "victim.txt").string(), false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The first row deletes this file. It has to be back for "public/../public/kept.tmc",
        // because a name whose file is gone counts as neither deleted nor failed, and that row
        // expects one failure.
        make_file(root / "public" / "kept.tmc");
        const DataFileRemoval result = remove_data_files(root.path(), {c.name}, logger());
        EXPECT_EQ(result.deleted, c.deleted ? 1u : 0u) << c.name;
        EXPECT_EQ(result.failed, c.deleted ? 0u : 1u) << c.name;
    }
    EXPECT_TRUE(fs::exists(outside / "victim.txt"));
    EXPECT_TRUE(fs::exists(root / "public" / "folder.tmc"));
    // Never against the working directory.
    EXPECT_EQ(remove_data_files("relative", {"public/kept.tmc"}, logger()).failed, 1u);
    // A file gone since it was listed is passed over, neither deleted nor failed.
    const DataFileRemoval gone = remove_data_files(root.path(), {"public/gone.tmc"}, logger());
    EXPECT_EQ(gone.deleted + gone.failed, 0u);
}

}  // namespace
}  // namespace telmora
