// The engine's configuration window: the checks of a new local backend, adding
// and removing backends with their files, the slider ranges and the frames in
// which the settings are written.

#include "server/gui/config_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "tests/support/file_contents.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Serves below both as the stem of collection file names and as the name of a tag folder.
constexpr const char* kCollection = "0123456789abcdef0123456789abcdef";
constexpr const char* kRemovePopup = "Delete Data Directory?";

// Creates missing parent folders, so a test can name a file at any depth. Binary mode keeps the
// size on disk equal to the length of the text, which the byte counts rely on.
void write_file(const fs::path& path, const std::string& text = "data") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ConfigWindowTest : public testing::Test {
protected:
    // The share starts with one local backend, Alpha, at index 0, which is also the active one;
    // backends added by the tests follow from index 1.
    void SetUp() override {
        test::register_test_loggers();
        share_.use_local_data_directory("Alpha");
    }

    // A copy of the published settings, as the window edits them.
    ConfigStruct settings() const { return *Config::config_struct(); }

    test::TestShare share_;
};

// ---- the checks of a new backend --------------------------------------------------------

enum class Dir { existing, missing, file, empty };

struct AddCase {
    const char* name;
    std::string backend_name;
    Dir dir;
    std::string error;
};

class AddChecks : public ConfigWindowTest, public testing::WithParamInterface<AddCase> {};

TEST_P(AddChecks, ReportTheFirstFailureInOrder) {
    const AddCase& c = GetParam();
    // The file and the folder exist in every case, so the choice of `dir` alone decides what the
    // check finds.
    write_file(share_.path() / "a_file");
    fs::create_directory(share_.path() / "folder");
    const std::string dir = c.dir == Dir::existing ? (share_.path() / "folder").string()
                            : c.dir == Dir::missing ? (share_.path() / "no_such_folder").string()
                            : c.dir == Dir::file    ? (share_.path() / "a_file").string()
                                                    : std::string();
    // A private copy: the check sees the HTTP backend added below, but the published settings stay
    // as they are.
    ConfigStruct config = settings();
    HttpBackendConfig http;
    // Host and host with port are both taken names, so a new backend may use neither of them.
    http.host = "example.org";
    http.port = 8080;
    http.host_port = "example.org:8080";
    config.server.http_backends.push_back(http);
    EXPECT_EQ(check_new_local_backend(c.backend_name, dir, config), c.error);
}

// The order is name given, not reserved, unique, then directory given, present, a folder. Rows
// with two faults pin it down: an empty name with an empty directory reports the name, and so does
// `alpha` with an empty directory. Names are compared without regard to case, against local
// backends and HTTP hosts alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddChecks,
    testing::Values(AddCase{"empty_name", "", Dir::existing, "Must specify a name"},
                    AddCase{"empty_name_before_directory", "", Dir::empty, "Must specify a name"},
                    AddCase{"reserved_any_case", "TELMORA public", Dir::existing, "Name is reserved"},
                    AddCase{"local_name_in_other_case", "aLPHA", Dir::existing, "Name is not unique"},
                    AddCase{"http_host", "Example.ORG", Dir::existing, "Name is not unique"},
                    AddCase{"http_host_and_port", "example.org:8080", Dir::existing, "Name is not unique"},
                    AddCase{"name_before_directory", "alpha", Dir::empty, "Name is not unique"},
                    AddCase{"empty_directory", "Beta", Dir::empty, "Must specify a directory"},
                    AddCase{"missing_directory", "Beta", Dir::missing, "Directory doesn't exist"},
                    AddCase{"directory_is_a_file", "Beta", Dir::file, "This isn't a directory"},
                    AddCase{"accepted", "Beta", Dir::existing, ""}),
    [](const testing::TestParamInfo<AddCase>& info) { return info.param.name; });

TEST_F(ConfigWindowTest, AddAppendsAScannedEnabledEntryAndKeepsTheLastError) {
    ConfigWindow window;
    ConfigStruct config = settings();
    window.set_new_backend_texts("Beta", "");
    EXPECT_FALSE(window.confirm_add(config));
    EXPECT_EQ(window.add_error(), "Must specify a directory");
    ASSERT_EQ(config.server.local_backends.size(), 1u);

    const fs::path folder = share_.path() / "beta";
    // These five bytes come back as public_bytes, which shows that the folder was scanned while
    // the entry was added.
    write_file(folder / "public" / (std::string(kCollection) + ".tmc"), "12345");
    window.set_new_backend_texts("Beta", folder.string());
    EXPECT_TRUE(window.confirm_add(config));
    ASSERT_EQ(config.server.local_backends.size(), 2u);
    const LocalBackendConfig& added = config.server.local_backends.back();
    EXPECT_EQ(added.name, "Beta");
    EXPECT_EQ(added.data_directory, folder.string());
    EXPECT_TRUE(added.enable);
    EXPECT_TRUE(added.check_data_hash);
    EXPECT_EQ(added.public_bytes, 5u);
    EXPECT_EQ(window.add_error(), "Must specify a directory");  // shown again at the next opening
}

// ---- removal --------------------------------------------------------------------------

TEST_F(ConfigWindowTest, TheActiveBackendCannotBeRemoved) {
    ConfigWindow window;
    ConfigStruct config = settings();
    // Index 0 is the active backend, so the request opens the sorry message instead of the removal
    // dialog and leaves nothing pending, which is written as -1.
    window.request_removal(config, 0);
    EXPECT_TRUE(window.sorry_open());
    EXPECT_FALSE(window.removal_open());
    EXPECT_EQ(window.pending_removal(), -1);
}

TEST_F(ConfigWindowTest, RemovingABackendListedBeforeTheActiveOneKeepsItActive) {
    ConfigWindow window;
    ConfigStruct config = settings();
    for (const char* name : {"Beta", "Gamma"}) {
        fs::create_directory(share_.path() / name);
        add_local_backend(config, name, (share_.path() / name).string());
    }
    // The active backend is stored as an index. Removing Beta at 1 moves Gamma from 2 to 1, so the
    // index has to drop with it; left at 2 it would point past the two remaining entries.
    config.server.current_local_backend = 2;
    window.request_removal(config, 1);
    ASSERT_TRUE(window.removal_open());
    ASSERT_TRUE(window.confirm_removal(config));
    ASSERT_EQ(config.server.local_backends.size(), 2u);
    EXPECT_EQ(config.server.local_backends[static_cast<std::size_t>(config.server.current_local_backend)].name,
              "Gamma");
    EXPECT_FALSE(window.removal_open());
    EXPECT_EQ(window.pending_removal(), -1);
    EXPECT_TRUE(fs::is_directory(share_.path() / "Beta"));  // the folder itself stays
}

TEST_F(ConfigWindowTest, EveryRemovalStartsWithNoDeleteChoice) {
    ConfigWindow window;
    ConfigStruct config = settings();
    for (const char* name : {"Beta", "Gamma"}) {
        fs::create_directory(share_.path() / name);
        add_local_backend(config, name, (share_.path() / name).string());
    }
    window.request_removal(config, 1);
    // The four flags stand for downloads, public files, prep and tags, in that order.
    window.delete_choices() = DeleteChoices{true, true, true, true};
    ASSERT_TRUE(window.confirm_removal(config));

    // Gamma has moved up to index 1, so this is a new removal at the same index. A tick kept from
    // Beta's dialog would delete files that were not chosen for Gamma.
    window.request_removal(config, 1);
    const DeleteChoices& choices = window.delete_choices();
    EXPECT_FALSE(choices.downloads || choices.public_files || choices.prep || choices.tags);
}

// A data directory with one file of each class (tags in a collection folder of the
// data directory and of public/), the same names loose in the working directory, and
// a download that is a link to a file elsewhere.
class RemovalFiles : public ConfigWindowTest {
protected:
    // The files are written before add_local_backend, because that call scans the folder and the
    // removal works from the resulting lists. files_ and names_ share one order, which the
    // `removed` flags of the cases follow as well.
    void SetUp() override {
        ConfigWindowTest::SetUp();
        const fs::path data = share_.path() / "beta";
        const std::string tags_folder = kCollection;
        files_ = {
            data / "downloads" / names_[0],
            data / "public" / names_[1],
            data / "prep" / names_[2],
            data / "prep" / "fragmented" / names_[3],
            data / tags_folder / names_[4],
            data / "public" / tags_folder / names_[5],
        };
        for (const auto& file : files_) write_file(file);
        write_file(outside_.path() / "elsewhere.raw");
        // Lies in downloads and is named like a download, but its target is outside the data
        // directory.
        fs::create_symlink(outside_.path() / "elsewhere.raw", data / "downloads" / "blc01_guppi_link.raw");
        // A deletion by bare name, without the data directory in front, would hit these copies in
        // the working directory.
        for (const auto& name : names_) write_file(working_.path() / name, "not the backend's");
        previous_working_ = fs::current_path();
        fs::current_path(working_.path());

        config_ = settings();
        add_local_backend(config_, "Beta", data.string());
    }
    // The working directory belongs to the whole process. It is put back here because working_ is
    // destroyed only after TearDown, and the process must not be left in a deleted folder.
    void TearDown() override { fs::current_path(previous_working_); }

    const std::vector<std::string> names_ = {
        "blc00_guppi_59000_0001.0000.raw",
        std::string(kCollection) + ".tmc",
        std::string(kCollection) + ".chk",
        std::string(kCollection) + "-3.tms",
        "12345678-1234-1234-1234-123456789abc.tmt",
        "abcdef01-2345-6789-abcd-ef0123456789.tmt",
    };
    std::vector<fs::path> files_;
    test::TempDir outside_;
    test::TempDir working_;
    fs::path previous_working_;
    ConfigStruct config_;
};

struct RemovalCase {
    const char* name;
    DeleteChoices choices;
    std::vector<bool> removed;  // per class: downloads, public, prep, prep/fragmented, tags, public tags
    std::size_t undeleted;      // the linked download is refused and keeps the entry
};

class RemovalDeletes : public RemovalFiles, public testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalDeletes, OnlyTheChosenClassesInsideTheDataDirectory) {
    const RemovalCase& c = GetParam();
    ConfigWindow window;
    // A request clears the choices, so they have to be set after it.
    window.request_removal(config_, 1);
    window.delete_choices() = c.choices;
    // True does not mean that the entry is gone: it is also returned when a file could not be
    // deleted, and then the entry stays and the dialog remains open.
    ASSERT_TRUE(window.confirm_removal(config_));
    EXPECT_EQ(window.undeleted_files(), c.undeleted);
    EXPECT_EQ(config_.server.local_backends.size(), c.undeleted > 0 ? 2u : 1u);
    EXPECT_EQ(window.removal_open(), c.undeleted > 0);
    ASSERT_EQ(c.removed.size(), files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(!fs::exists(files_[i]), c.removed[i]) << files_[i];
    for (const auto& name : names_) EXPECT_TRUE(fs::exists(working_.path() / name)) << name;
    // The link itself must survive, not just its target, and a folder emptied by the removal is
    // left in place.
    EXPECT_TRUE(fs::is_symlink(share_.path() / "beta" / "downloads" / "blc01_guppi_link.raw"));
    EXPECT_TRUE(fs::exists(outside_.path() / "elsewhere.raw"));
    EXPECT_TRUE(fs::is_directory(share_.path() / "beta" / "prep" / "fragmented"));
}

// One tick can cover two folders: prep also clears prep/fragmented, and tags clears the collection
// folder in the data directory and the one in public. The link adds 1 to the count in each row
// that ticks downloads, so in `all` the six files are gone and the entry still stays.
INSTANTIATE_TEST_SUITE_P(
    Choices, RemovalDeletes,
    testing::Values(
        RemovalCase{"none", {}, {false, false, false, false, false, false}, 0},
        RemovalCase{"downloads", {true, false, false, false}, {true, false, false, false, false, false}, 1},
        RemovalCase{"public", {false, true, false, false}, {false, true, false, false, false, false}, 0},
        RemovalCase{"prep_and_fragmented", {false, false, true, false}, {false, false, true, true, false, false}, 0},
        RemovalCase{"tags_of_both_collection_folders", {false, false, false, true},
                    {false, false, false, false, true, true}, 0},
        RemovalCase{"all", {true, true, true, true}, {true, true, true, true, true, true}, 1}),
    [](const testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

TEST_F(RemovalFiles, AFileGoneSinceTheScanIsPassedOver) {
    // config_ still lists this file from the scan in SetUp. A listed file that no longer exists is
    // not counted as undeleted.
    fs::remove(files_[1]);
    ConfigWindow window;
    window.request_removal(config_, 1);
    window.delete_choices() = DeleteChoices{true, true, true, true};
    ASSERT_TRUE(window.confirm_removal(config_));
    for (const auto& file : files_) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(window.undeleted_files(), 1u);  // the linked download only
}

TEST_F(RemovalFiles, AnUndeletableFileKeepsTheBackendUntilItIsUnticked) {
    ConfigWindow window;
    window.request_removal(config_, 1);
    window.delete_choices().downloads = true;
    // The ordinary download is deleted and the link is refused, so the dialog stays open for the
    // same index.
    ASSERT_TRUE(window.confirm_removal(config_));
    EXPECT_TRUE(window.removal_open());
    EXPECT_EQ(window.pending_removal(), 1);
    EXPECT_EQ(window.undeleted_files(), 1u);
    ASSERT_EQ(config_.server.local_backends.size(), 2u);
    // Rescanned: what was deleted no longer counts.
    EXPECT_EQ(config_.server.local_backends[1].downloads_files, std::vector<std::string>{"blc01_guppi_link.raw"});

    // With the choice cleared there is nothing to delete, so the second confirmation resets the
    // count and drops the entry, while the link remains on disk.
    window.delete_choices().downloads = false;
    ASSERT_TRUE(window.confirm_removal(config_));
    EXPECT_FALSE(window.removal_open());
    EXPECT_EQ(window.undeleted_files(), 0u);
    EXPECT_EQ(config_.server.local_backends.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(share_.path() / "beta" / "downloads" / "blc01_guppi_link.raw"));
}

// A folder on the way that is a link is never followed, whichever folder it is: the
// file behind it stays, counts as not deleted and keeps the entry. The scan does not
// look into a linked collection folder, so there the name is listed from a real one.
TEST_F(ConfigWindowTest, LinkedFoldersAreNotFollowed) {
    struct Case {
        const char* name;
        std::string linked_folder;  // relative to the data directory, made a link to `outside`
        DeleteChoices choices;
        std::string file;  // lies in `outside`
        std::string twin;  // a real file of the same name that the scan lists, or empty
    };
    const std::string other_collection = "fedcba9876543210fedcba9876543210";
    const std::string tag = "12345678-1234-1234-1234-123456789abc.tmt";
    const std::string collection = kCollection;
    const Case cases[] = {
        {"downloads_folder", "downloads", {true, false, false, false}, "blc00_guppi_59000_0001.0000.raw", ""},
        {"fragmented_folder", "prep/fragmented", {false, false, true, false}, collection + "-3.tms", ""},
        {"collection_folder", other_collection, {false, false, false, true}, tag, collection + "/" + tag},
        {"public_collection_folder", "public/" + other_collection, {false, false, false, true}, tag,
         "public/" + collection + "/" + tag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir data;
        test::TempDir outside;
        write_file(outside / c.file);
        if (!c.twin.empty()) write_file(data / c.twin);
        // The folder that is to become the link is left out, because a symlink cannot be created
        // over an existing name. The parent of a nested link, such as prep for prep/fragmented,
        // has to exist.
        for (const char* folder : {"downloads", "public", "prep"})
            if (c.linked_folder != folder) fs::create_directories(data / folder);
        fs::create_directory_symlink(outside.path(), data / c.linked_folder);
        ConfigStruct config = settings();
        add_local_backend(config, "Beta", data.path().string());
        ConfigWindow window;
        window.request_removal(config, 1);
        window.delete_choices() = c.choices;
        ASSERT_TRUE(window.confirm_removal(config));
        // The count is for the file behind the link. The twin in the real folder is deleted in the
        // same pass, so the refusal concerns the link and not the name.
        EXPECT_EQ(window.undeleted_files(), 1u);
        EXPECT_TRUE(window.removal_open());
        EXPECT_EQ(config.server.local_backends.size(), 2u);
        EXPECT_TRUE(fs::exists(outside / c.file));
        EXPECT_TRUE(fs::is_symlink(data / c.linked_folder));
        if (!c.twin.empty()) EXPECT_FALSE(fs::exists(data / c.twin));
    }
}

// ---- ranges -----------------------------------------------------------------------------

struct RangeCase {
    // Methods 0 and 1 have ranges of their own, 2 and 3 share 1 to 64, and a number outside these,
    // such as 4 or -1, gets 0 to 100.
    int method;
    float min;
    float max;
};

TEST(ConfigWindowRules, MemoryLimitSliderRangePerMethod) {
    for (const RangeCase& c : {RangeCase{0, 10.0f, 80.0f}, RangeCase{1, 20.0f, 90.0f}, RangeCase{2, 1.0f, 64.0f},
                               RangeCase{3, 1.0f, 64.0f}, RangeCase{4, 0.0f, 100.0f}, RangeCase{-1, 0.0f, 100.0f}}) {
        const SliderRange range = ConfigWindow::memory_limit_range(c.method);
        EXPECT_EQ(range.min, c.min) << c.method;
        EXPECT_EQ(range.max, c.max) << c.method;
    }
}

TEST(ConfigWindowRules, CompletedMinimumDiskSpaceIsAtLeastOneGigabyte) {
    // Values below 1 are raised to it: 0.5, 0 and -3 all give 1, while 2.5 is kept as typed.
    for (const auto& [typed, stored] : {std::pair{0.5f, 1.0f}, std::pair{0.0f, 1.0f}, std::pair{-3.0f, 1.0f},
                                        std::pair{1.0f, 1.0f}, std::pair{2.5f, 2.5f}})
        EXPECT_EQ(ConfigWindow::completed_min_disk_space(typed), stored) << typed;
}

// ---- frames ------------------------------------------------------------------------------

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    // Zero stands for a failed stat, such as a missing file. A changed number shows that another
    // file has taken the path, so a rewrite with the same content is noticed too.
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class ConfigWindowFrames : public ConfigWindowTest {
protected:
    void frame() {
        // The configuration window is drawn while the host window `main` is current, and open_
        // decides whether it appears.
        imgui_.new_frame(1.0f / 60.0f);
        imgui_.begin_window("main", ImVec2(800.0f, 600.0f));
        window_.show(open_, nullptr);
        ImGui::End();
        imgui_.end_frame();
    }
    // Presses the button `label` of window `window_name` over the next two frames.
    void press(const char* window_name, const char* label) {
        ImGuiWindow* window = ImGui::FindWindowByName(window_name);
        ASSERT_NE(window, nullptr) << window_name;
        // The activation is queued: the first frame delivers the press, and the second lets its
        // result show, such as a popup that opened or closed.
        ImGui::ActivateItem(window->GetID(label));
        frame();
        frame();
    }

    test::HeadlessImGui imgui_;
    ConfigWindow window_;
    bool open_ = true;
};

TEST_F(ConfigWindowFrames, AddingWritesTheFileOnceAndQuietFramesWriteNothing) {
    // Lets the first frames pass before the inode is taken, so that a write during them is not
    // counted.
    frame();
    frame();
    const fs::path file = Config::config_file_path();
    const ino_t before = inode_of(file);
    ASSERT_NE(before, 0u);
    frame();
    EXPECT_EQ(inode_of(file), before);  // the file is replaced on every write

    const fs::path folder = share_.path() / "beta";
    fs::create_directory(folder);
    // Sets the text fields directly instead of typing into them; the buttons are then pressed
    // through ImGui.
    window_.set_new_backend_texts("Beta", folder.string());
    press("Configuration", "Add Local Backend");
    ASSERT_TRUE(window_.add_open());
    press("Add New Local Backend", "Add");
    EXPECT_FALSE(window_.add_open());

    const auto config = Config::config_struct();
    ASSERT_EQ(config->server.local_backends.size(), 2u);
    EXPECT_EQ(config->server.local_backends[1].name, "Beta");
    EXPECT_NE(test::read_file_text(file).find(folder.string()), std::string::npos);
    const ino_t after = inode_of(file);
    EXPECT_NE(after, before);
    frame();
    frame();
    EXPECT_EQ(inode_of(file), after);
}

TEST_F(ConfigWindowFrames, AFailedRemovalKeepsTheDialogOpenAndPublishesTheRescan) {
    const fs::path data = share_.path() / "beta";
    const fs::path download = data / "downloads" / "blc00_guppi_59000_0001.0000.raw";
    write_file(download);
    test::TempDir outside;
    write_file(outside / "elsewhere.raw");
    fs::create_symlink(outside / "elsewhere.raw", data / "downloads" / "blc01_guppi_link.raw");
    // Published and not just held in a local copy, because the window is drawn from the shared
    // settings.
    Config::update([&](ConfigStruct& record) { add_local_backend(record, "Beta", data.string()); });
    frame();
    window_.request_removal(settings(), 1);
    // The dialog has to be drawn before press() can find its window by name.
    frame();
    frame();
    const LocalBackendConfig beta = settings().server.local_backends[1];
    // The size is part of the control's label and so of its id, which means that the text has to
    // match to the digit. A few bytes of downloads give `Delete 0.0 GB of Download Files?`.
    press(kRemovePopup, fmt::format("Delete {:.1f} GB of Download Files?",
                                    static_cast<double>(beta.downloads_bytes) / 1e9)
                            .c_str());
    ASSERT_TRUE(window_.delete_choices().downloads);
    press(kRemovePopup, "Remove");

    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(fs::exists(outside / "elsewhere.raw"));
    EXPECT_EQ(window_.undeleted_files(), 1u);
    EXPECT_TRUE(window_.removal_open());
    const ImGuiWindow* dialog = ImGui::FindWindowByName(kRemovePopup);
    EXPECT_TRUE(dialog != nullptr && dialog->Active);
    // The new scan has to reach the published settings even though the removal did not finish;
    // otherwise they would still list the download that was just deleted.
    const auto published = Config::config_struct();
    ASSERT_EQ(published->server.local_backends.size(), 2u);
    EXPECT_EQ(published->server.local_backends[1].downloads_files, std::vector<std::string>{"blc01_guppi_link.raw"});

    // Cancelling after a partial removal closes the dialog and keeps the entry; the file already
    // deleted does not come back.
    press(kRemovePopup, "Cancel");
    EXPECT_FALSE(window_.removal_open());
    EXPECT_FALSE(dialog->Active);
    EXPECT_EQ(Config::config_struct()->server.local_backends.size(), 2u);
}

struct NarrowDisplayCase {
    const char* name;
    bool enabled;
    int path_depth;  // folders of 40 letters below the share directory
};

class RemovalDialogOnANarrowDisplay : public ConfigWindowFrames,
                                      public testing::WithParamInterface<NarrowDisplayCase> {};

TEST_P(RemovalDialogOnANarrowDisplay, WrapsItsTextInsideTheDialogAndTheDialogOnTheDisplay) {
    const NarrowDisplayCase& c = GetParam();
    const float display_width = 420.0f;
    // Set before the first frame, so that the dialog is laid out for this width from the start.
    ImGui::GetIO().DisplaySize = ImVec2(display_width, 600.0f);
    fs::path data = share_.path();
    // Depth 4 appends folders of 40 times a, b, c and d. That is over 160 characters without a
    // space, so wrapping at spaces alone could not keep the path inside the dialog.
    for (int i = 0; i < c.path_depth; ++i) data /= std::string(40, static_cast<char>('a' + i));
    fs::create_directories(data);
    Config::update([&](ConfigStruct& record) {
        add_local_backend(record, "Beta", data.string());
        record.server.local_backends.back().enable = c.enabled;
    });
    frame();
    window_.request_removal(settings(), 1);
    // An auto-sized ImGui window takes its size from content measured in an earlier frame, so the
    // dialog needs a few frames to settle before it is measured.
    for (int i = 0; i < 4; ++i) frame();

    const ImGuiWindow* dialog = ImGui::FindWindowByName(kRemovePopup);
    ASSERT_TRUE(dialog != nullptr && dialog->Active);
    const float padding = dialog->WindowPadding.x;
    EXPECT_GE(dialog->Pos.x, 0.0f);
    EXPECT_LE(dialog->Pos.x + dialog->Size.x, display_width) << "the dialog runs past the display";
    // The content has to fit between the left and right padding; the half pixel allows for
    // rounding.
    EXPECT_LE(dialog->ContentSize.x, dialog->Size.x - 2.0f * padding + 0.5f) << "text runs past the dialog";
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovalDialogOnANarrowDisplay,
                         testing::Values(NarrowDisplayCase{"DisabledBackend", false, 1},
                                         NarrowDisplayCase{"LongDataDirectory", true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigWindowFrames, ClosedWindowDrawsNothing) {
    open_ = false;
    frame();
    const ImGuiWindow* modal = ImGui::FindWindowByName("Configuration");
    // The lookup gives null if the window was never created and an inactive window if it was drawn
    // before; both count as closed.
    EXPECT_TRUE(modal == nullptr || !modal->Active);
}

}  // namespace
}  // namespace telmora
