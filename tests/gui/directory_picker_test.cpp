/*
 * Checks a folder-choosing dialog in two ways: by calling its methods on a real temporary folder
 * tree, and by drawing it frame by frame under an ImGui without a display. The tree tests share a
 * fixture whose picker has already been walked into the tree, so listing, entering, creating and
 * confirming are compared with what is on disk. A choice goes from highlight or enter through
 * confirm to selected. The drawn test puts the picker inside another modal popup and feeds it
 * Escape to see which of the two closes.
 */
#include "common/gui/directory_picker.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/headless_imgui.h"
#include "tests/support/temp_dir.h"

namespace telmora::gui {
namespace {
namespace fs = std::filesystem;

// Starts the picker inside `dir` the way a user would get there: from the
// working directory, one folder at a time.
void walk_to(DirectoryPicker& picker, const fs::path& dir) {
    while (picker.current_directory().has_relative_path()) picker.go_up();
    // Iterating a path yields its components, so for /tmp/t1 the picker enters tmp and then t1.
    // relative_path() leaves out the root, which the loop above has already climbed to.
    for (const fs::path& part : dir.relative_path()) picker.enter(part.string());
}

class DirectoryPickerFolder : public testing::Test {
protected:
    // The entries are made before the walk, so they exist when the picker arrives. beta is created
    // before alpha, while the tests expect alpha first.
    void SetUp() override {
        fs::create_directory(dir_ / "beta");
        fs::create_directory(dir_ / "alpha");
        fs::create_directory(dir_ / "alpha" / "inner");
        std::ofstream(dir_ / "notes.txt") << "not a folder";
        // The two links differ only in their target: the one to a folder must be listed as a
        // folder, the one to a file must not.
        fs::create_directory_symlink(dir_ / "alpha", dir_ / "link_to_alpha");
        fs::create_symlink(dir_ / "notes.txt", dir_ / "link_to_notes");
        walk_to(picker_, dir_.path());
    }

    test::TempDir dir_;
    DirectoryPicker picker_;
};

TEST(DirectoryPicker, StartsInTheWorkingDirectory) {
    DirectoryPicker picker;
    EXPECT_EQ(picker.current_directory(), fs::current_path());
    EXPECT_TRUE(picker.current_directory().is_absolute());
    EXPECT_FALSE(picker.has_selected());
}

// A picker opened at a folder (the one in use) starts there; a start that is no folder, or
// not absolute, leaves it where it was.
TEST_F(DirectoryPickerFolder, OpensAtAGivenFolder) {
    const struct {
        const char* name;
        fs::path start;
        fs::path expected;
    } cases[] = {
        {"a folder", dir_ / "alpha" / "inner", dir_ / "alpha" / "inner"},
        {"a missing folder", dir_ / "gone", dir_.path()},
        {"a file", dir_ / "notes.txt", dir_.path()},
        {"a relative path", "alpha", dir_.path()},
    };
    // Each case starts again from the tree's top, so a refused start can be told from an accepted
    // one by the current directory alone.
    for (const auto& c : cases) {
        walk_to(picker_, dir_.path());
        picker_.highlight("beta");
        picker_.open(c.start);
        EXPECT_EQ(picker_.current_directory(), c.expected) << c.name;
        EXPECT_TRUE(picker_.is_open()) << c.name;
        picker_.close();
    }
    // beta was highlighted during the loop, so a confirm that gives alpha and not alpha/beta shows
    // that no highlight is carried into the newly opened folder.
    picker_.open(dir_ / "alpha");
    EXPECT_EQ(picker_.folders(), std::vector<std::string>{"inner"}) << "the start's folders are listed";
    picker_.confirm();
    EXPECT_EQ(picker_.selected(), dir_ / "alpha") << "nothing highlighted there yet";
}

TEST_F(DirectoryPickerFolder, ListsOnlyFolders) {
    EXPECT_EQ(picker_.current_directory(), dir_.path());
    EXPECT_EQ(picker_.folders(), (std::vector<std::string>{"alpha", "beta", "link_to_alpha"}));
    EXPECT_TRUE(picker_.error().empty());
}

TEST_F(DirectoryPickerFolder, GoesIntoAndUpOutOfFolders) {
    picker_.enter("alpha");
    EXPECT_EQ(picker_.current_directory(), dir_ / "alpha");
    EXPECT_EQ(picker_.folders(), std::vector<std::string>{"inner"});
    picker_.go_up();
    EXPECT_EQ(picker_.current_directory(), dir_.path());
    EXPECT_EQ(picker_.highlighted(), "alpha");  // the folder just left
    picker_.enter("..");                        // never a way around go_up
    EXPECT_EQ(picker_.current_directory(), dir_.path());
}

// name becomes part of the test's name, where GoogleTest wants letters and digits and no
// duplicates. An empty error means the folder must be created.
struct NameCase {
    const char* name;
    std::string folder_name;
    std::string error;
};

// SetUp runs anew for each case, so a folder made by one is not there for the next.
class NewFolderNames : public DirectoryPickerFolder, public testing::WithParamInterface<NameCase> {};

TEST_P(NewFolderNames, RefusesBadNamesAndCreatesGoodOnes) {
    const NameCase& c = GetParam();
    // A copy, taken before the call, to compare the listing with afterwards.
    const auto before = picker_.folders();
    EXPECT_EQ(picker_.create_folder(c.folder_name), c.error);
    if (c.error.empty()) {
        EXPECT_TRUE(fs::is_directory(dir_ / c.folder_name));
        EXPECT_EQ(picker_.highlighted(), c.folder_name);
        EXPECT_EQ(picker_.folders().size(), before.size() + 1);
    } else {
        EXPECT_EQ(picker_.folders(), before);
        // For "x/y" the parent must not be created either.
        EXPECT_FALSE(fs::exists(dir_ / "x"));
    }
    // Matters for "notes.txt" and the link to it: the file behind the taken name must still be a
    // file.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "notes.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NewFolderNames,
                         testing::Values(NameCase{"Good", "gamma", ""},
                                         NameCase{"Empty", "", "Folder name must not be empty"},
                                         NameCase{"Slash", "x/y", "Folder name must not contain '/'"},
                                         NameCase{"Dot", ".", "Folder name must not be '.' or '..'"},
                                         NameCase{"DotDot", "..", "Folder name must not be '.' or '..'"},
                                         NameCase{"ExistingFolder", "alpha", "alpha already exists"},
                                         NameCase{"ExistingFile", "notes.txt", "notes.txt already exists"},
                                         NameCase{"LinkToAFile", "link_to_notes", "link_to_notes already exists"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first confirm takes the highlighted child. The second runs after entering alpha with nothing
// highlighted, and so gives the current folder; it also shows that confirm works without another
// open().
TEST_F(DirectoryPickerFolder, ReturnsTheHighlightedOrTheCurrentFolderAbsolute) {
    picker_.open();
    picker_.highlight("beta");
    picker_.confirm();
    ASSERT_TRUE(picker_.has_selected());
    EXPECT_EQ(picker_.selected(), dir_ / "beta");
    EXPECT_TRUE(picker_.selected().is_absolute());
    EXPECT_FALSE(picker_.is_open());

    picker_.clear_selected();
    EXPECT_FALSE(picker_.has_selected());
    picker_.enter("alpha");
    picker_.confirm();
    EXPECT_EQ(picker_.selected(), dir_ / "alpha");
}

TEST_F(DirectoryPickerFolder, AFolderThatCannotBeReadShowsWhy) {
    picker_.enter("beta");
    // fs::remove deletes beta because it is empty. The picker still stands in it, so the refresh
    // has to report a failed read.
    fs::remove(dir_ / "beta");
    picker_.refresh();
    EXPECT_TRUE(picker_.folders().empty());
    EXPECT_NE(picker_.error().find((dir_ / "beta").string()), std::string::npos) << picker_.error();
    picker_.go_up();
    EXPECT_TRUE(picker_.error().empty());
}

// The dialog under a headless ImGui, opened from inside another modal dialog as
// the configuration's "Add" dialog does.
class DirectoryPickerDialog : public testing::Test {
protected:
    // Fonts are built first because ImGui needs a font atlas before a frame starts. The key map
    // tells ImGui which entry of KeysDown means Escape.
    DirectoryPickerDialog() {
        gui_.build_fonts();
        ImGui::GetIO().KeyMap[ImGuiKey_Escape] = kEscapeKey;
    }

    // Draws one whole frame. The popup is opened on the first call only, so a host that closes
    // stays closed and host_open_ shows it. The picker is drawn between the host's begin and
    // EndPopup, which nests its popup in the host's.
    void frame(bool escape = false) {
        ImGui::GetIO().KeysDown[kEscapeKey] = escape;
        gui_.new_frame(1.0f / 60.0f);
        gui_.begin_window("host", ImVec2(800.0f, 600.0f));
        if (frame_count_++ == 0) ImGui::OpenPopup("Add New Local Backend");
        host_open_ = ImGui::BeginPopupModal("Add New Local Backend");
        if (host_open_) {
            picker_.display();
            ImGui::EndPopup();
        }
        ImGui::End();
        gui_.end_frame();
    }

    // An index into KeysDown; the key map and frame() must use the same one.
    static constexpr int kEscapeKey = 256;
    test::HeadlessImGui gui_;
    DirectoryPicker picker_;
    int frame_count_ = 0;
    bool host_open_ = false;
};

TEST_F(DirectoryPickerDialog, StaysOpenOverItsOpenerAndClosesOnEscape) {
    // The host has to be open before the picker, which is drawn only inside it.
    frame();
    picker_.open();
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_TRUE(picker_.is_open());
    EXPECT_TRUE(ImGui::IsPopupOpen("Select Directory", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    EXPECT_TRUE(host_open_);

    // One frame with the key down and one with it released make a single key press.
    frame(true);
    frame(false);
    EXPECT_FALSE(picker_.is_open());
    EXPECT_FALSE(picker_.has_selected());
    EXPECT_TRUE(host_open_);  // Escape closes the picker only

    // Closing by Escape must not keep the picker from being opened again.
    picker_.open();
    frame();
    EXPECT_TRUE(picker_.is_open());
}

}  // namespace
}  // namespace telmora::gui
