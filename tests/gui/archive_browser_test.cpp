// The archive browser: which files of the selected object may join the next
// collection, the object switch, the size estimates, and picking files in the
// file plot with Ctrl+click (headless ImGui frames).

#include "server/gui/archive_browser.h"

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "server/central/tel_central.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

// Around 1500 MHz this band runs from 1406.25 to 1593.75 MHz, and a file centred one bandwidth
// higher starts exactly where it ends.
constexpr double kBandwidth = 187.5;  // MHz
constexpr double kDuration = 300.0;   // s
constexpr double kT0 = 1.7e9;

// The caller picks the band and the time; the size is fixed at 1e9 bytes, which the estimates
// count as 1 GB. update_bounds() runs after the band and time fields are set, since the edges
// depend on them.
std::shared_ptr<OpenDataArchiveFile> raw_file(const std::string& object, std::uint64_t id, double frequency,
                                              double start, double duration = kDuration,
                                              double bandwidth = kBandwidth) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->id = id;
    f->object = object;
    f->center_frequency = frequency;
    f->bandwidth = bandwidth;
    f->start_utc = start;
    f->duration = duration;
    f->size_bytes = 1000000000;
    f->tbin = 1.0 / 3e6;
    f->downlink_link = "http://127.0.0.1/files/" + object + std::to_string(id) + ".raw";
    f->update_bounds();
    return f;
}

// Takes the object's name from the first file, so the list must not be empty. The set holds the
// same shared pointers as the list, so a flag changed through one is seen through the other.
std::shared_ptr<ODAObject> object_of(const std::vector<std::shared_ptr<OpenDataArchiveFile>>& files) {
    auto object = std::make_shared<ODAObject>();
    object->name = files.front()->object;
    for (const auto& f : files) object->files->insert(f);
    object->number_of_files = files.size();
    return object;
}

// One object in the order of every file set: four files of one band following each
// other (ids 0-3), two files in the next band up (4, 5) and one far away (6).
std::vector<std::shared_ptr<OpenDataArchiveFile>> survey_files() {
    // The set's order puts the band before the time: file 4 starts together with file 0 but comes
    // after file 3. The bands of files 0 and 4 meet at 1593.75 MHz.
    return {raw_file("OBJ", 0, 1500.0, kT0),
            raw_file("OBJ", 1, 1500.0, kT0 + kDuration),
            raw_file("OBJ", 2, 1500.0, kT0 + 2 * kDuration),
            raw_file("OBJ", 3, 1500.0, kT0 + 3 * kDuration),
            raw_file("OBJ", 4, 1500.0 + kBandwidth, kT0),
            raw_file("OBJ", 5, 1500.0 + kBandwidth, kT0 + kDuration),
            raw_file("OBJ", 6, 2500.0, kT0)};
}

std::set<std::uint64_t> allowed_ids(const ODAObject& object) {
    std::set<std::uint64_t> ids;
    for (const auto& f : *object.files)
        if (f->allowed) ids.insert(f->id);
    return ids;
}

std::set<std::uint64_t> ids_of(const ODAFileSet& files) {
    std::set<std::uint64_t> ids;
    for (const auto& f : files) ids.insert(f->id);
    return ids;
}

class ArchiveBrowserTest : public testing::Test {
protected:
    // The loggers and the local data directory are set up before TelCentral is built. central_ is
    // declared after share_, so it is destroyed first, while the share still exists.
    void SetUp() override {
        test::register_test_loggers();
        share_.use_local_data_directory();
        central_ = std::make_unique<TelCentral>(nullptr);
    }

    std::shared_ptr<OpenDataArchiveFile> file(const ODAObject& object, std::uint64_t id) {
        for (const auto& f : *object.files)
            if (f->id == id) return f;
        ADD_FAILURE() << "no file " << id;
        return nullptr;
    }

    test::TestShare share_;
    std::unique_ptr<TelCentral> central_;
};

struct NeighbourCase {
    const char* name;
    std::vector<std::uint64_t> chosen;
    std::set<std::uint64_t> allowed;
    const char* logged;  // a line the rule logs, or nullptr
};

class NeighbourRule : public ArchiveBrowserTest, public testing::WithParamInterface<NeighbourCase> {};

TEST_P(NeighbourRule, AllowsTimeNeighboursAtTheSameFrequencyAndOverlappingFiles) {
    const auto& c = GetParam();
    auto object = object_of(survey_files());
    central_->select_object(object);
    test::ScopedLogCapture log("TelCentral");
    // A null result means that the file joined; a file of another object comes back as the
    // candidate for the switch dialog instead.
    for (std::uint64_t id : c.chosen) EXPECT_EQ(central_->add_to_next_collection(file(*object, id)), nullptr);
    EXPECT_EQ(allowed_ids(*object), c.allowed);
    EXPECT_EQ(ids_of(central_->next_collection()), std::set<std::uint64_t>(c.chosen.begin(), c.chosen.end()));
    if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

// In OneInTheMiddle file 1 covers 300 to 600 s. Files 0 and 2 are its time neighbours, and file 5
// covers the same time in the band that begins at 1593.75 MHz. File 4 meets file 1 only in a
// corner, at 300 s and 1593.75 MHz, and stays out. For two chosen files the result is the union:
// {0, 1, 2, 5} and {1, 2, 3} give {0, 1, 2, 3, 5}.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeighbourRule,
    testing::Values(
        NeighbourCase{"Empty", {}, {0, 1, 2, 3, 4, 5, 6}, nullptr},
        // Its time neighbours at its frequency, the file beside it in the next band, itself.
        NeighbourCase{"OneInTheMiddle", {1}, {0, 1, 2, 5}, nullptr},
        NeighbourCase{"FirstOfTheObject", {0}, {0, 1, 4}, nullptr},
        // The next file in the object's order starts another band: only logged.
        NeighbourCase{"LastOfAGroup", {3}, {2, 3}, "next 4 has different center frequencies"},
        NeighbourCase{"FirstOfAGroup", {4}, {0, 4, 5}, "prev 3 has different center frequencies"},
        NeighbourCase{"TwoFollowingFiles", {1, 2}, {0, 1, 2, 3, 5}, nullptr},
        NeighbourCase{"FarBand", {6}, {6}, "prev 5 has different center frequencies"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArchiveBrowserTest, RemovingTheLastFileClearsTheObjectAndAllowsEveryFile) {
    auto object = object_of(survey_files());
    central_->select_object(object);
    ASSERT_EQ(central_->add_to_next_collection(file(*object, 1)), nullptr);
    ASSERT_EQ(central_->add_to_next_collection(file(*object, 2)), nullptr);
    EXPECT_EQ(central_->next_collection_object(), "OBJ");

    // With file 2 alone left, files 0 and 5 are no longer allowed, as they came in through file 1;
    // file 1 itself stays allowed as the time neighbour before file 2.
    central_->remove_from_next_collection(file(*object, 1));
    EXPECT_FALSE(file(*object, 1)->in_next_collection);
    EXPECT_EQ(allowed_ids(*object), (std::set<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(central_->next_collection_object(), "OBJ");

    // The last removal also clears the object's name, and every file of the object is open again.
    central_->remove_from_next_collection(file(*object, 2));
    EXPECT_TRUE(central_->next_collection().empty());
    EXPECT_EQ(central_->next_collection_object(), "");
    EXPECT_EQ(allowed_ids(*object), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_DOUBLE_EQ(central_->download_size_gb(), 0.0);

    // With the object cleared, a file of any other object joins without the dialog.
    auto other = object_of({raw_file("M31", 10, 1400.0, kT0)});
    central_->select_object(other);
    EXPECT_EQ(central_->add_to_next_collection(file(*other, 10)), nullptr);
    EXPECT_EQ(central_->next_collection_object(), "M31");
}

// The expected total is the 1 GB file plus 4 x 0.4 = 1.6 GB, so 2.6 GB, or with enable_iq plus 6 x
// 0.4 = 2.4 GB, so 3.4 GB. With download_only it is the file alone, whatever enable_iq says.
struct SizeCase {
    const char* name;
    bool download_only;
    bool enable_iq;
    double collection_gb;
};

class SizeEstimate : public ArchiveBrowserTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(SizeEstimate, AddsFourOrSixTimesTheRawVolumeUnlessDownloadOnly) {
    const auto& c = GetParam();
    // 1 s x 100 MHz is 0.4 GB of raw volume; the file itself is 1 GB.
    auto object = object_of({raw_file("OBJ", 0, 1500.0, kT0, 1.0, 100.0)});
    central_->select_object(object);
    central_->job_params().download_only = c.download_only;
    central_->job_params().enable_iq = c.enable_iq;
    ASSERT_EQ(central_->add_to_next_collection(file(*object, 0)), nullptr);
    EXPECT_NEAR(central_->download_size_gb(), 1.0, 1e-12);
    EXPECT_NEAR(central_->collection_size_gb(), c.collection_gb, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeEstimate,
                         testing::Values(SizeCase{"Processed", false, false, 2.6},
                                         SizeCase{"WithRawData", false, true, 3.4},
                                         SizeCase{"DownloadOnly", true, false, 1.0},
                                         SizeCase{"DownloadOnlyWithRawData", true, true, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames of the browser's parts in a headless ImGui window.
class BrowserFrames : public ArchiveBrowserTest {
protected:
    // The browser state outlives a test, so it is reset before and after each one; a plot fitted
    // to one object would otherwise carry its axes into the next test. The fonts are built before
    // the first frame, as ImGui needs them there.
    void SetUp() override {
        ArchiveBrowserTest::SetUp();
        gui_.build_fonts();
        archive_browser_state() = ArchiveBrowserState{};
    }
    void TearDown() override { archive_browser_state() = ArchiveBrowserState{}; }

    template <typename Draw>
    void frame(Draw draw) {
        // ImGui fixes this order: widgets can be drawn only between the start and the end of a
        // frame, and here they belong to the host window `browser`.
        gui_.new_frame(1.0f / 60.0f);
        gui_.begin_window("browser", ImVec2(800.0f, 600.0f));
        draw();
        ImGui::End();
        gui_.end_frame();
    }

    // Presses the button `label` of the popup window `popup` in the next frame.
    void press(const char* popup, const char* label) {
        // ImGui keeps a window's record after it closes, so finding it is not enough; Active tells
        // whether it was drawn in the last frame.
        ImGuiWindow* window = ImGui::FindWindowByName(popup);
        ASSERT_NE(window, nullptr) << popup;
        ASSERT_TRUE(window->Active) << popup;
        // The id is hashed from the label with the window as its seed, so this reaches a button
        // drawn outside any PushID scope. The press takes effect when the button is next drawn.
        ImGui::ActivateItem(window->GetID(label));
    }

    test::HeadlessImGui gui_;
};

TEST_F(BrowserFrames, SwitchDialogNoKeepsTheCollectionAndYesLeavesOnlyTheCandidate) {
    auto object = object_of(survey_files());
    central_->select_object(object);
    ASSERT_EQ(central_->add_to_next_collection(file(*object, 1)), nullptr);
    ASSERT_EQ(central_->add_to_next_collection(file(*object, 2)), nullptr);
    auto other = object_of({raw_file("M31", 10, 1400.0, kT0)});
    central_->select_object(other);
    auto candidate_file = file(*other, 10);

    // `No` must come first: it leaves files 1 and 2 in place for the second round, while `Yes`
    // replaces them.
    for (const char* answer : {"No", "Yes"}) {
        // Selecting another object needs no consent, but adding its file does, so this call
        // changes nothing and hands the file back.
        std::shared_ptr<OpenDataArchiveFile> candidate = central_->add_to_next_collection(candidate_file);
        ASSERT_EQ(candidate, candidate_file) << answer;
        EXPECT_EQ(ids_of(central_->next_collection()), (std::set<std::uint64_t>{1, 2})) << answer;
        // This frame opens the dialog, the next one takes the answer and clears the candidate, and
        // the third, with a null candidate, shows that the dialog stays closed.
        frame([&] { central_->switch_object_modal(candidate); });
        press("Switch Object?", answer);
        frame([&] { central_->switch_object_modal(candidate); });
        EXPECT_EQ(candidate, nullptr) << answer;
        frame([&] { central_->switch_object_modal(candidate); });
        EXPECT_EQ(ImGui::FindWindowByName("Switch Object?")->Active, false) << answer;
    }
    EXPECT_EQ(ids_of(central_->next_collection()), (std::set<std::uint64_t>{10}));
    EXPECT_EQ(central_->next_collection_object(), "M31");
    EXPECT_FALSE(file(*object, 1)->in_next_collection);
    EXPECT_FALSE(file(*object, 2)->in_next_collection);
    EXPECT_TRUE(candidate_file->in_next_collection);
}

struct HitCase {
    const char* name;
    double frequency;
    double time;
    int expected;  // index into the files, -1 for none
};

class FileAt : public testing::TestWithParam<HitCase> {};

TEST_P(FileAt, PicksTheFirstFileHoldingThePoint) {
    const auto& c = GetParam();
    // Files 0 and 1 touch at kT0 + 300 s; file 2 shares file 0's upper band edge.
    const std::vector<std::shared_ptr<OpenDataArchiveFile>> list = {
        raw_file("OBJ", 0, 1500.0, kT0), raw_file("OBJ", 1, 1500.0, kT0 + kDuration),
        raw_file("OBJ", 2, 1500.0 + kBandwidth, kT0)};
    ODAFileSet files(list.begin(), list.end());
    const auto hit = file_at(files, c.frequency, c.time);
    if (c.expected < 0)
        EXPECT_EQ(hit, nullptr);
    else
        EXPECT_EQ(hit, list[static_cast<std::size_t>(c.expected)]);
}

// A file's edges count as inside, so 1593.75 MHz belongs to files 0 and 2, and 0 is returned as
// the first in order. 1600 MHz lies above file 0 and is found in file 2. Comparisons with NaN are
// false, so a NaN frequency falls in no file.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileAt,
    testing::Values(HitCase{"Inside", 1500.0, kT0 + 100.0, 0}, HitCase{"SharedTimeEdge", 1500.0, kT0 + kDuration, 0},
                    HitCase{"SharedBandEdge", 1500.0 + kBandwidth / 2, kT0 + 100.0, 0},
                    HitCase{"SecondInTime", 1500.0, kT0 + kDuration + 1.0, 1},
                    HitCase{"UpperBand", 1600.0, kT0 + 100.0, 2},
                    HitCase{"LowerEdgeIncluded", 1500.0 - kBandwidth / 2, kT0, 0},
                    HitCase{"Outside", 1300.0, kT0 + 100.0, -1},
                    HitCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), kT0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserFrames, CtrlClickInThePlotAddsAndRemovesTheFirstFileUnderTheMouse) {
    // Files 0 and 1 overlap in band over [1506.25, 1593.75] MHz; file 2 follows file 0 in time.
    auto object = object_of({raw_file("OBJ", 0, 1500.0, kT0), raw_file("OBJ", 1, 1600.0, kT0),
                             raw_file("OBJ", 2, 1500.0, kT0 + kDuration), raw_file("OBJ", 3, 3000.0, kT0)});
    central_->select_object(object);
    auto draw = [&] { central_->show_file_plot(500.0f); };
    frame(draw);  // fits the axes to the object
    frame(draw);
    gui::Plot& plot = archive_browser_state().plot;

    ImGuiIO& io = ImGui::GetIO();
    auto click = [&](double frequency, double time, bool ctrl) {
        // The press and the release need a frame each, because ImGui derives clicks from the
        // change between frames. Ctrl is held through both.
        io.MousePos = plot.to_pixels({frequency, time});
        io.KeyCtrl = ctrl;
        io.MouseDown[0] = true;
        frame(draw);
        io.MouseDown[0] = false;
        frame(draw);
        io.KeyCtrl = false;
    };

    click(1550.0, kT0 + 150.0, false);  // a plain click picks nothing
    EXPECT_TRUE(central_->next_collection().empty());

    click(1550.0, kT0 + 150.0, true);  // both hold the point: the first in order
    EXPECT_EQ(ids_of(central_->next_collection()), (std::set<std::uint64_t>{0}));
    EXPECT_FALSE(file(*object, 1)->in_next_collection);
    // File 0 allows file 1, which overlaps it, and file 2, which follows it in time; file 3 begins
    // at 2906.25 MHz, far from its band.
    EXPECT_FALSE(file(*object, 3)->allowed);

    click(3000.0, kT0 + 150.0, true);  // not allowed: nothing changes
    EXPECT_EQ(ids_of(central_->next_collection()), (std::set<std::uint64_t>{0}));

    click(2000.0, kT0 + 150.0, true);  // outside every file
    EXPECT_EQ(ids_of(central_->next_collection()), (std::set<std::uint64_t>{0}));

    // 450 s is inside file 2, which runs from 300 to 600 s and is allowed because file 0 is
    // chosen.
    click(1450.0, kT0 + 450.0, true);
    EXPECT_EQ(ids_of(central_->next_collection()), (std::set<std::uint64_t>{0, 2}));

    // 1450 MHz is below file 1, which begins at 1506.25 MHz, so the point hits file 0 alone.
    click(1450.0, kT0 + 150.0, true);  // a second Ctrl+click removes it
    EXPECT_EQ(ids_of(central_->next_collection()), (std::set<std::uint64_t>{2}));
}

// The order is next collection, previous job, downloaded, allowed. Each row clears one more mark
// than the row above, so the highest mark left decides.
TEST(FilePlotColours, FillFollowsTheFirstMarkThatApplies) {
    const FilePlotColours colours;
    struct Case {
        bool in_next, previous, downloaded, allowed;
        const ImVec4* expected;
    } cases[] = {{true, true, true, true, &colours.selected},     {false, true, true, true, &colours.previous_job},
                 {false, false, true, true, &colours.downloaded}, {false, false, false, true, &colours.unselected},
                 {false, false, false, false, &colours.not_allowed}};
    for (const Case& c : cases) {
        OpenDataArchiveFile f;
        f.in_next_collection = c.in_next;
        f.previous_job = c.previous;
        f.downloaded = c.downloaded;
        f.allowed = c.allowed;
        // Compares addresses, as the function returns a reference into `colours`; two fields with
        // equal colour values are still told apart.
        EXPECT_EQ(&file_fill_colour(f, colours), c.expected);
    }
}

}  // namespace
}  // namespace telmora
