/*
 * Runs the explorer's real window frame by frame and checks its start-up gates, error display,
 * size storage and audio device. The fixtures build on each other: a base gives each test its own
 * share directory through an environment variable, and a derived one adds the client, mouse input
 * and a search for widgets by hovering. Files that a test wants the program to find must be
 * written before the configuration is created, and the configuration must exist before the client.
 * Results are read from the client's state, ImGui's window list, the captured log and the files
 * left in the share.
 */
#include "client/frontend/client.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/frontend/window_size.h"
#include "common/config.h"
#include "tests/support/client_frames.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// A share directory of its own per test and the configuration loaded from it.
class ExplorerShareTest : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // The variable must be set before Config::create_instance(), which takes its file from
        // this directory. config_error is global, so it is cleared before and after each test to
        // keep one test's errors out of the next.
        setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        config_error.clear();
    }
    void TearDown() override {
        Config::release_instance();
        config_error.clear();
        unsetenv("TELMORA_SHARE");
    }
    fs::path eula_file() const { return share_ / "explorer_eula.yml"; }
    fs::path config_file() const { return share_ / "telmora_config.yml"; }

    test::TempDir share_;
};

// Drives the real window under the virtual X server: input goes to ImGui between
// the window back end's frame start and the GUI's.
class ClientShell : public ExplorerShareTest {
protected:
    void start_client() {
        Config::create_instance();
        client_ = std::make_unique<Client>();
    }

    // Without a position the frame gets no mouse input from the test. `down` is the button state
    // for this one frame, so a click takes two calls.
    void frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
        test::client_frame(*client_, mouse, down);
    }

    // The start-up screen or the content: what follows an accepted EULA.
    bool past_eula_gate() const {
        return client_->screen() == Client::Screen::startup || client_->screen() == Client::Screen::content;
    }

    // ImGui buttons act on release, so the press and the release need a frame each.
    void click(ImVec2 position) {
        frame(position, true);
        frame(position, false);
    }

    static ImGuiWindow* window_named(const std::string& name) { return ImGui::FindWindowByName(name.c_str()); }

    // ImGui names a child window "parent/child_" followed by its id in hexadecimal. Matching the
    // prefix avoids having to know the id, and the trailing underscore keeps "EULA" from matching
    // a longer child name.
    static ImGuiWindow* child_named(const std::string& parent, const std::string& child) {
        const std::string prefix = parent + "/" + child + "_";
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (std::string(window->Name).rfind(prefix, 0) == 0) return window;
        }
        return nullptr;
    }

    // Hovers a grid over `area`, rows from the bottom up and columns from the middle
    // outward, until the item with `label` in `window_name` reports the hover.
    std::optional<ImVec2> find_item(const std::string& window_name, const char* label, ImRect area, float step) {
        ImGuiWindow* window = window_named(window_name);
        if (window == nullptr) return std::nullopt;
        // The id is computed from the label and the window's own id, so the label must be exactly
        // the one the GUI uses, and an item inside a further id scope would not be found.
        const ImGuiID id = window->GetIDNoKeepAlive(label);
        const float middle = (area.Min.x + area.Max.x) * 0.5f;
        for (float y = area.Max.y - step * 0.5f; y > area.Min.y; y -= step) {
            // Checking only the left edge is enough because the columns mirror each other around
            // the middle. For an area 300 wide and a step of 6, the offsets run from 0 to 144,
            // which is 25 pairs per row; the first pair probes the middle twice.
            for (float offset = 0.0f; middle - offset > area.Min.x; offset += step) {
                for (const float x : {middle - offset, middle + offset}) {
                    frame(ImVec2(x, y));
                    // HoveredId belongs to the frame just drawn, so it is read straight after it.
                    if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y);
                }
            }
        }
        return std::nullopt;
    }

    std::optional<ImVec2> find_eula_button(const char* label) {
        ImGuiWindow* eula = child_named("Telmora", "EULA");
        ImGuiWindow* main = window_named("Telmora");
        if (eula == nullptr || main == nullptr) return std::nullopt;
        const float bottom = eula->Pos.y + eula->Size.y;
        // The buttons stand centred under the agreement.
        const float middle = main->Pos.x + main->Size.x * 0.5f;
        // The search is limited to a strip 300 pixels wide between the bottom of the agreement and
        // the bottom of the main window, which keeps the number of frames low.
        const ImRect below(ImVec2(middle - 150.0f, bottom), ImVec2(middle + 150.0f, main->Pos.y + main->Size.y));
        return find_item("Telmora", label, below, 6.0f);
    }

    // Returns nullopt when no record was written, which differs from a record whose "accepted" is
    // null: the first means no answer, the second a refusal.
    std::optional<YAML::Node> eula_record() const {
        if (!fs::exists(eula_file())) return std::nullopt;
        return YAML::LoadFile(eula_file().string());
    }

    // Unless a test resets it, the client is destroyed with the fixture, after TearDown() has
    // released the configuration. The share directory belongs to the base class and so outlives
    // it.
    std::unique_ptr<Client> client_;
};

TEST_F(ClientShell, FirstStartShowsTheEulaAndAcceptShowsContentNextFrame) {
    start_client();
    frame();
    EXPECT_EQ(client_->screen(), Client::Screen::eula);
    EXPECT_FALSE(fs::exists(eula_file()));

    const auto accept = find_eula_button("Accept");
    ASSERT_TRUE(accept) << "no Accept button found";
    frame(*accept, true);
    frame(*accept, false);  // the button acts on release
    // The release writes the record, but the screen changes only with the next frame.
    EXPECT_EQ(client_->screen(), Client::Screen::eula);
    const auto record = eula_record();
    ASSERT_TRUE(record);
    ASSERT_TRUE((*record)["accepted"].IsScalar());
    const auto accepted_at = (*record)["accepted"].as<std::int64_t>();
    EXPECT_GT(accepted_at, 1700000000);

    frame();
    EXPECT_TRUE(past_eula_gate());
    EXPECT_FALSE(client_->should_close());

    // A later start goes straight to the content.
    client_.reset();
    // The client goes first and the configuration second, the reverse of start_client(). The share
    // stays, so the second start finds the stored answer.
    Config::release_instance();
    start_client();
    frame();
    EXPECT_TRUE(past_eula_gate());
}

TEST_F(ClientShell, DeclineStoresNullClosesAndTearsDownInOrder) {
    start_client();
    frame();
    const auto decline = find_eula_button("Decline");
    ASSERT_TRUE(decline) << "no Decline button found";
    click(*decline);
    EXPECT_TRUE(client_->should_close());
    const auto record = eula_record();
    ASSERT_TRUE(record);
    EXPECT_TRUE((*record)["accepted"].IsNull());

    // The capture starts after the click, so it holds only what the teardown logs.
    test::ScopedLogCapture log("Client");
    client_.reset();
    const std::string text = log.text();
    const std::vector<std::string> order = {"debug Destructor...", "debug portals deleted",
                                            "debug imgui teardown complete", "debug Destructor for Client complete"};
    // Each search starts where the previous match ended, so a line that exists but comes too early
    // counts as missing.
    std::size_t from = 0;
    for (const auto& line : order) {
        const std::size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << text;
        from = at + line.size();
    }
}

struct ConfigErrorCase {
    const char* name;
    const char* file;
    bool eula_accepted;
};

void PrintTo(const ConfigErrorCase& c, std::ostream* os) { *os << c.name; }

// The cases mix accepted and unaccepted agreements to show that configuration errors take the
// screen in both situations.
class ClientConfigErrors : public ClientShell, public testing::WithParamInterface<ConfigErrorCase> {};

TEST_P(ClientConfigErrors, ShowOnlyTheErrors) {
    const ConfigErrorCase& c = GetParam();
    test::write_file_text(config_file(), c.file);
    // The agreement and the faulty configuration must be on disk before start_client(), which
    // reads them.
    if (c.eula_accepted) test::write_file_text(eula_file(), "accepted: 1700000000\n");
    start_client();
    ASSERT_GE(config_error.size(), 2u);
    for (int i = 0; i < 5; ++i) {
        frame();
        EXPECT_EQ(client_->screen(), Client::Screen::config_errors);
    }
    EXPECT_EQ(child_named("Telmora", "EULA"), nullptr);
    EXPECT_NE(child_named("Telmora", "##config-errors"), nullptr);
    // The file the user wrote stays as it was.
    EXPECT_EQ(test::read_file_text(config_file()), c.file);
}

// The three texts fail at different stages: a bare number is valid YAML but no map, the unclosed
// bracket does not parse, and the closed list parses but is no valid value for "language".
INSTANTIATE_TEST_SUITE_P(Cases, ClientConfigErrors,
                         testing::Values(ConfigErrorCase{"not_a_map", "42\n", false},
                                         ConfigErrorCase{"unparseable", "language: [1, 2\n", true},
                                         ConfigErrorCase{"wrong_type", "language: [1, 2]\n", true}),
                         [](const testing::TestParamInfo<ConfigErrorCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ClientShell, ThrowingFrameShowsAClosableUnexpectedError) {
    test::write_file_text(eula_file(), "accepted: 1700000000\n");
    start_client();
    frame();
    ASSERT_TRUE(past_eula_gate());

    // Without a published configuration every frame fails at its start.
    test::ScopedLogCapture log("Client");
    Config::release_instance();
    frame();
    frame();
    EXPECT_EQ(client_->unexpected_error(), "Config::config_struct is null");
    EXPECT_TRUE(log.contains("error Exception in main_loop: Config::config_struct is null")) << log.text();
    ImGuiWindow* modal = window_named("Unexpected Error");
    ASSERT_NE(modal, nullptr);
    EXPECT_TRUE(modal->Active);

    // The configuration has to be back before the search for the button, because each probe draws
    // a frame and a failing frame would set the error again.
    Config::create_instance();
    // The whole modal is searched, as the position of the button is not known; starting from the
    // bottom row finds it early.
    const ImRect area(modal->Pos, ImVec2(modal->Pos.x + modal->Size.x, modal->Pos.y + modal->Size.y));
    const auto ok = find_item("Unexpected Error", "OK", area, 4.0f);
    ASSERT_TRUE(ok) << "no OK button found";
    click(*ok);
    EXPECT_EQ(client_->unexpected_error(), "");
    frame();
    // Clicking clears the message at once, while the window becomes inactive only with the next
    // frame. ImGui still knows it by name, so the pointer can be used.
    EXPECT_FALSE(window_named("Unexpected Error")->Active);
    EXPECT_TRUE(past_eula_gate());
    EXPECT_FALSE(client_->should_close());
}

// Tells whether a file was replaced: storing the configuration is expected to put a new file in
// place, which changes the inode. A write into the existing file would go unnoticed. A failed stat
// gives 0, which the callers rule out with a check of their own or by reading the file.
ino_t inode_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_ino;
}

TEST_F(ClientShell, ResizeIsStoredOnce) {
    start_client();
    frame();
    const ino_t before = inode_of(config_file());
    ASSERT_NE(before, 0u);
    frame();
    EXPECT_EQ(inode_of(config_file()), before) << "an unchanged size rewrote the configuration";

    // The X server applies the new size asynchronously, so the loop below draws frames until GLFW
    // reports it.
    glfwSetWindowSize(client_->window(), 900, 640);
    int width = 0;
    int height = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            frame();
            glfwGetWindowSize(client_->window(), &width, &height);
            return width == 900 && height == 640;
        },
        test::kWaitLimit, [&] { return std::to_string(width) + " x " + std::to_string(height); },
        std::chrono::milliseconds(0)));
    // The size is read after frame() in the loop, so the last frame there may have run before the
    // change was visible. One more makes sure the new size was seen and stored.
    frame();
    const YAML::Node stored = YAML::LoadFile(config_file().string());
    EXPECT_EQ(stored["client"]["imgui"]["display_size"]["width"].as<int>(), 900);
    EXPECT_EQ(stored["client"]["imgui"]["display_size"]["height"].as<int>(), 640);
    const ino_t after = inode_of(config_file());
    EXPECT_NE(after, before);
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(inode_of(config_file()), after) << "the same size was written again";
}

struct SizeCase {
    const char* name;
    int width;
    int height;
    bool stored;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// Calls store_window_size() directly and needs no window, which allows sizes that a window system
// would not deliver.
class WindowSize : public ExplorerShareTest, public testing::WithParamInterface<SizeCase> {};

// The configuration starts with the default 1200 x 800.
TEST_P(WindowSize, StoresOnlyRealChanges) {
    const SizeCase& c = GetParam();
    Config::create_instance();
    // Taken before the call, so that for rejected sizes an equal inode proves the file was not
    // even rewritten with the same content.
    const ino_t before = inode_of(config_file());
    EXPECT_EQ(store_window_size(c.width, c.height), c.stored);
    const auto& size = Config::config_struct()->client.imgui.display_size;
    const YAML::Node file = YAML::LoadFile(config_file().string());
    if (c.stored) {
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_EQ(file["client"]["imgui"]["display_size"]["width"].as<int>(), c.width);
        EXPECT_EQ(file["client"]["imgui"]["display_size"]["height"].as<int>(), c.height);
    } else {
        EXPECT_EQ(size.width, 1200);
        EXPECT_EQ(size.height, 800);
        EXPECT_EQ(inode_of(config_file()), before);
    }
}

// One side that is zero or negative rejects the whole size, even if the other is usable: 1200 x 0
// leaves 1200 x 800 in place. A change of one side is enough to store, as 1400 x 800 shows.
INSTANTIATE_TEST_SUITE_P(Cases, WindowSize,
                         testing::Values(SizeCase{"unchanged", 1200, 800, false},
                                         SizeCase{"iconified", 0, 0, false},
                                         SizeCase{"zero_width", 0, 800, false},
                                         SizeCase{"zero_height", 1200, 0, false},
                                         SizeCase{"negative", -5, 600, false},
                                         SizeCase{"wider", 1400, 800, true},
                                         SizeCase{"smaller", 300, 200, true}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

struct AudioCase {
    const char* name;
    const char* driver;  // SDL_AUDIODRIVER
    bool device_open;
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

class ClientAudio : public ClientShell, public testing::WithParamInterface<AudioCase> {
protected:
    // The environment outlives the test, so the dummy driver is put back for the tests that follow
    // in this process.
    void TearDown() override {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ClientShell::TearDown();
    }
};

// Without a usable playback device the program runs on without sound.
TEST_P(ClientAudio, OpensTheTestToneDeviceWhenAudioWorks) {
    const AudioCase& c = GetParam();
    // SDL reads the variable when its audio starts, so it must be set before the client is
    // created.
    setenv("SDL_AUDIODRIVER", c.driver, 1);
    test::ScopedLogCapture log("Client");
    start_client();
    EXPECT_EQ(client_->device_open(), c.device_open);
    // The error must be logged exactly when the device is not open, so both a missing and a
    // needless message fail the test.
    EXPECT_EQ(log.contains("error Failed to open audio playback device"), !c.device_open) << log.text();
    frame();
    EXPECT_EQ(client_->screen(), Client::Screen::eula);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientAudio,
                         testing::Values(AudioCase{"dummy_driver", "dummy", true},
                                         AudioCase{"no_such_driver", "no_such_driver", false}),
                         [](const testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
