// The local add-backend step: name rules, Next's checks and outcome, Cancel, and the
// login that records the backend in the configuration file.

#include "client/backends/local_login.h"

#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "client/backends/local_authenticator.h"
#include "client/backends/local_credentials.h"
#include "tests/backends/dialog_config.h"
#include "tests/support/headless_imgui.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

void fill(LocalLogin::Values& v, const std::string& name, const std::string& directory, bool hashes) {
    std::snprintf(v.name, sizeof v.name, "%s", name.c_str());
    std::snprintf(v.directory, sizeof v.directory, "%s", directory.c_str());
    v.check_data_hashes = hashes;
}

class LocalLoginTest : public test::DialogConfigTest {
protected:
    void SetUp() override {
        DialogConfigTest::SetUp();
        LocalLogin::values() = LocalLogin::Values{};
        fs::create_directories(data_.path() / "public");
        test::write_file_text(data_ / "plain.txt", "not a folder");
        fs::create_symlink(data_ / "loop", data_ / "loop");
    }
    void TearDown() override {
        LocalLogin::values() = LocalLogin::Values{};
        DialogConfigTest::TearDown();
    }

    // Adds an HTTP backend h:8080 to the configuration.
    static void add_http_backend() {
        Config::update([](ConfigStruct& config) {
            config.server.http_backends.emplace_back(false, "h", 8080, "", true, 30000);
        });
    }

    test::TempDir data_;
};

TEST_F(LocalLoginTest, NameRules) {
    add_http_backend();
    struct Case {
        std::string name;
        const char* expected;
    };
    const Case cases[] = {
        {"", "Name cannot be empty"},
        {std::string(64, 'n'), ""},
        {std::string(65, 'n'), "Name cannot be longer than 64 characters"},
        {"TELMORA", "Name cannot contain 'telmora'"},
        {"my-Telmora-copy", "Name cannot contain 'telmora'"},
        {"Default", "Name already exists"},
        {"H:8080", "Name already exists"},
        {"h:8081", ""},
        {"archive", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(validate_local_backend_name(c.name), c.expected) << c.name;
}

TEST_F(LocalLoginTest, NextRefusesBadInputAndKeepsIt) {
    struct Case {
        const char* name;
        std::string directory;
        const char* expected;
    };
    const Case cases[] = {
        {"", "", "Name cannot be empty"},
        {"archive", "", "Must specify a directory"},
        {"archive", (data_ / "missing").string(), "Directory doesn't exist"},
        {"archive", (data_ / "plain.txt").string(), "This isn't a directory"},
        {"default", data_.path().string(), "Name already exists"},
        {"archive", (data_ / "loop").string(), "Cannot read directory: Too many levels of symbolic links"},
    };
    const std::string before = config_text();
    for (const Case& c : cases) {
        fill(LocalLogin::values(), c.name, c.directory, false);
        LocalLogin login;
        login.press_next();
        const auto& v = LocalLogin::values();
        EXPECT_STREQ(v.error, c.expected) << c.name << " " << c.directory;
        EXPECT_STREQ(v.name, c.name);
        EXPECT_EQ(v.directory, c.directory);
        EXPECT_EQ(login.authenticator, nullptr);
        EXPECT_FALSE(login.canceled);
    }
    EXPECT_EQ(config_text(), before);
}

TEST_F(LocalLoginTest, NextAddsOneBackendAndEmptiesTheForm) {
    const std::string before = config_text();
    fill(LocalLogin::values(), "archive", data_.path().string(), false);
    std::snprintf(LocalLogin::values().error, sizeof LocalLogin::values().error, "%s", "old error");
    LocalLogin login;
    login.press_next();

    ASSERT_NE(login.authenticator, nullptr);
    EXPECT_EQ(login.authenticator->name, "archive");
    EXPECT_EQ(login.authenticator->get_login_state(), LoginState::logged_in);
    const LocalBackendConfig from_node(login.config_node);
    EXPECT_EQ(from_node.data_directory, data_.path().string());
    EXPECT_FALSE(from_node.check_data_hash);

    const auto& v = LocalLogin::values();
    EXPECT_STREQ(v.name, "");
    EXPECT_STREQ(v.directory, "");
    EXPECT_STREQ(v.error, "");
    EXPECT_FALSE(v.check_data_hashes);  // the option outlives Next

    const YAML::Node backends = config_file()["server"]["local_backends"];
    ASSERT_EQ(backends.size(), 2u) << before;
    const YAML::Node added = backends[1];
    EXPECT_EQ(added["name"].as<std::string>(), "archive");
    EXPECT_EQ(added["data_directory"].as<std::string>(), data_.path().string());
    EXPECT_TRUE(added["enable"].as<bool>());
    EXPECT_FALSE(added["check_data_hash"].as<bool>());
    EXPECT_EQ(added["authentication"]["method"].as<std::string>(), "");
    EXPECT_EQ(Config::config_struct()->server.local_backends.size(), 2u);
    EXPECT_EQ(validate_local_backend_name("ARCHIVE"), "Name already exists");
}

// Browse's picker starts in the working directory; the chosen folder fills the
// directory input with its full path, and Next then adds that folder.
TEST_F(LocalLoginTest, PickedFolderFillsTheDirectoryInput) {
    const fs::path before = fs::current_path();
    fs::current_path(data_.path());
    test::HeadlessImGui gui;
    auto login = std::make_unique<LocalLogin>();
    fs::current_path(before);
    std::snprintf(LocalLogin::values().name, sizeof LocalLogin::values().name, "%s", "picked");

    login->picker().open();
    login->picker().highlight("public");
    login->picker().confirm();
    gui.new_frame(1.0f / 60.0f);
    gui.begin_window("wizard", ImVec2(700, 500));
    login->draw();
    ImGui::End();
    gui.end_frame();

    EXPECT_EQ(fs::path(LocalLogin::values().directory), data_.path() / "public");
    EXPECT_FALSE(login->picker().has_selected());
    login->press_next();
    ASSERT_NE(login->authenticator, nullptr) << LocalLogin::values().error;
    const YAML::Node backends = config_file()["server"]["local_backends"];
    ASSERT_EQ(backends.size(), 2u);
    EXPECT_EQ(fs::path(backends[1]["data_directory"].as<std::string>()), data_.path() / "public");
}

TEST_F(LocalLoginTest, LoginOfAKnownNameChangesNothing) {
    struct Case {
        const char* name;
        bool same_directory;
        bool error_logged;
    };
    const Case cases[] = {{"known same", true, false}, {"known other", false, true}};
    for (const Case& c : cases) {
        LocalAuthenticator first(c.name);
        first.login(LocalCredentials(), YAML::convert<LocalBackendConfig>::encode(
                                            LocalBackendConfig(c.name, data_.path().string(), true)));
        const std::string before = config_text();

        const fs::path directory = c.same_directory ? data_.path() : data_ / "public";
        test::ScopedLogCapture capture(std::string("LocalAuth_") + c.name);
        LocalAuthenticator second(c.name);
        second.login(LocalCredentials(),
                     YAML::convert<LocalBackendConfig>::encode(LocalBackendConfig(c.name, directory.string(), true)));
        EXPECT_EQ(config_text(), before) << c.name;
        EXPECT_EQ(capture.contains(std::string("error Local backend ") + c.name +
                                   " already exists in config with different data_directory"),
                  c.error_logged)
            << capture.text();
        EXPECT_EQ(second.get_login_state(), LoginState::logged_in);
    }
}

TEST_F(LocalLoginTest, ConcurrentLoginsAreBothKept) {
    const int kLogins = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kLogins; ++i) {
        threads.emplace_back([this, i] {
            const std::string name = "parallel " + std::to_string(i);
            LocalAuthenticator authenticator(name);
            authenticator.login(LocalCredentials(), YAML::convert<LocalBackendConfig>::encode(
                                                        LocalBackendConfig(name, data_.path().string(), true)));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(config_file()["server"]["local_backends"].size(), 1u + kLogins);
    EXPECT_EQ(Config::config_struct()->server.local_backends.size(), 1u + kLogins);
}

TEST_F(LocalLoginTest, CredentialsCarryNothing) {
    const LocalCredentials credentials;
    EXPECT_EQ(credentials.username(), "n/a");
    EXPECT_EQ(credentials.detail(), "n/a");
}

// Clicks the last button drawn (Cancel) inside the wizard's modal: the step is
// cancelled, the popup closes and the form empties, keeping the hash option.
TEST_F(LocalLoginTest, CancelClickedInThePopup) {
    test::HeadlessImGui gui;
    LocalLogin login;
    fill(LocalLogin::values(), "half typed", "/some/where", false);
    ImVec2 cancel_centre;
    bool popup_open = false;
    auto frame = [&](bool mouse_down) {
        ImGui::GetIO().MousePos = cancel_centre;
        ImGui::GetIO().MouseDown[0] = mouse_down;
        gui.new_frame(1.0f / 60.0f);
        if (!popup_open) {
            ImGui::OpenPopup("Add Backend");
            popup_open = true;
        }
        const bool shown = ImGui::BeginPopupModal("Add Backend", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
        if (shown) {
            login.draw();
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            cancel_centre = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
            ImGui::EndPopup();
        }
        gui.end_frame();
        return shown;
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame(false));
    EXPECT_FALSE(login.canceled);
    frame(true);
    frame(false);
    EXPECT_TRUE(login.canceled);
    EXPECT_FALSE(frame(false));
    const auto& v = LocalLogin::values();
    EXPECT_STREQ(v.name, "");
    EXPECT_STREQ(v.directory, "");
    EXPECT_FALSE(v.check_data_hashes);
    EXPECT_EQ(login.authenticator, nullptr);
}

}  // namespace
}  // namespace telmora
