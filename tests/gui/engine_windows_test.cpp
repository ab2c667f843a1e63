// The engine window's menus under an X server: Help > How to use, Help > About and
// Tools > View/Edit Configuration, adding and removing a local backend there.
// Menus and buttons are pressed through ImGui's own activation of an item id.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/config.h"
#include "common/eula.h"
#include "common/gui/icons.h"
#include "common/prep_folder_lock.h"
#include "server/gui/config_window.h"
#include "server/gui/server.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

bool window_shown(const char* name) {
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window != nullptr && window->Active;
}

class EngineWindows : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
        test::register_test_loggers();
        share_ = std::make_unique<test::TestShare>();
        share_->configure([](ConfigStruct& record) { record.server.imgui.display_size = {1000, 800}; });
        share_->use_local_data_directory("Alpha");
        Eula().set_engine_accepted(true);
        server_ = std::make_unique<Server>();
        frames(2);
    }
    void TearDown() override {
        server_.reset();
        share_.reset();
    }

    void frames(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(server_->frame());
    }
    // Queues a press of the item `label` of window `window_name` and runs the frames that press it.
    void press(const char* window_name, const std::string& label) {
        ImGuiWindow* window = ImGui::FindWindowByName(window_name);
        ASSERT_NE(window, nullptr) << window_name;
        ImGui::ActivateItem(window->GetID(label.c_str()));
        frames(2);
    }
    // Opens a menu of the main window's menu bar and picks one of its items.
    void pick(const char* menu, const char* item) {
        ImGuiWindow* main = ImGui::FindWindowByName("Telmora");
        ASSERT_NE(main, nullptr);
        ImGui::ActivateItem(ImHashStr(menu, 0, main->GetID("##menubar")));
        frames(2);
        press("##Menu_00", item);
    }

    // Presses the bin of row `row` of the configuration's local backends. Inside a table,
    // items take their ids from the table's own id.
    void press_remove_backend(int row) {
        ImGuiWindow* window = ImGui::FindWindowByName("Configuration");
        ASSERT_NE(window, nullptr);
        ImGuiTable* table = ImGui::TableFindByID(window->GetID("##local_backends"));
        ASSERT_NE(table, nullptr);
        const std::string trash = fmt::format("{}##{}", icons::trash, row);
        ImGui::ActivateItem(ImHashStr(trash.c_str(), 0, table->ID + table->InstanceCurrent));
        frames(2);
    }

    std::unique_ptr<test::TestShare> share_;
    std::unique_ptr<Server> server_;
};

TEST_F(EngineWindows, HowToUseShowsTheNineteenHelpSections) {
    pick("Help", "How to use");
    EXPECT_TRUE(window_shown("How to use"));
    EXPECT_EQ(server_->usage_info().size(), 19u);
    press("How to use", "OK");
    EXPECT_FALSE(window_shown("How to use"));
}

TEST_F(EngineWindows, AboutOpensFromTheHelpMenu) {
    pick("Help", "About");
    EXPECT_TRUE(window_shown("About"));
}

TEST_F(EngineWindows, ConfigurationAddsAndRemovesALocalBackend) {
    pick("Tools", "View/Edit Configuration");
    ASSERT_TRUE(window_shown("Configuration"));

    const fs::path folder = share_->path() / "beta";
    fs::create_directory(folder);
    server_->config_window().set_new_backend_texts("Beta", folder.string());
    press("Configuration", "Add Local Backend");
    ASSERT_TRUE(window_shown("Add New Local Backend"));
    press("Add New Local Backend", "Add");
    EXPECT_FALSE(window_shown("Add New Local Backend"));
    ASSERT_EQ(Config::config_struct()->server.local_backends.size(), 2u);
    EXPECT_EQ(Config::config_struct()->server.local_backends[1].name, "Beta");

    press_remove_backend(1);
    ASSERT_TRUE(window_shown("Delete Data Directory?"));
    press("Delete Data Directory?", "Remove");
    EXPECT_FALSE(window_shown("Delete Data Directory?"));
    ASSERT_EQ(Config::config_struct()->server.local_backends.size(), 1u);
    EXPECT_EQ(Config::config_struct()->server.local_backends[0].name, "Alpha");
    EXPECT_TRUE(fs::is_directory(folder));
}

// A job holds the prep folder of the backend being removed: deleting its prep files would
// pull them away under it, so the removal is refused, the dialog says why and stays open,
// and every file stays.
TEST_F(EngineWindows, RemovingPrepFilesWaitsForTheJobHoldingTheirFolder) {
    const fs::path folder = share_->path() / "beta";
    const fs::path checkpoint = folder / "prep" / "0123456789abcdef0123456789abcdef.chk";
    fs::create_directories(checkpoint.parent_path());
    std::ofstream(checkpoint) << "a running job's checkpoint";
    std::optional<PrepFolderLock> job(std::in_place, folder / "prep");

    pick("Tools", "View/Edit Configuration");
    server_->config_window().set_new_backend_texts("Beta", folder.string());
    press("Configuration", "Add Local Backend");
    press("Add New Local Backend", "Add");
    ASSERT_EQ(Config::config_struct()->server.local_backends.size(), 2u);

    press_remove_backend(1);
    ASSERT_TRUE(window_shown("Delete Data Directory?"));
    server_->config_window().delete_choices().prep = true;
    press("Delete Data Directory?", "Remove");

    EXPECT_TRUE(window_shown("Delete Data Directory?"));
    EXPECT_EQ(server_->config_window().removal_refusal(),
              fmt::format("Another job (process {}, {}) is using the preparation folder {}; wait for it to end or "
                          "stop it",
                          getpid(), program_invocation_short_name, (folder / "prep").string()));
    EXPECT_EQ(Config::config_struct()->server.local_backends.size(), 2u);
    EXPECT_TRUE(fs::exists(checkpoint));

    // Once the job has ended the same removal goes ahead.
    job.reset();
    press("Delete Data Directory?", "Remove");
    EXPECT_FALSE(window_shown("Delete Data Directory?"));
    EXPECT_EQ(Config::config_struct()->server.local_backends.size(), 1u);
    EXPECT_FALSE(fs::exists(checkpoint));
}

}  // namespace
}  // namespace telmora
