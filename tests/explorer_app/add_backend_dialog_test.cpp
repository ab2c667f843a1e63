// The add-backend dialog driven with the mouse: step 1, the local form, the client it
// makes, and the public backend's login ending a start-up pass that waits for it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "client/backends/aws_backend_client.h"
#include "client/backends/local_authenticator.h"
#include "client/backends/local_login.h"
#include "client/backends/tel_backend.h"
#include "client/frontend/md5_hex.h"
#include "common/cloud/aws_login.h"
#include "common/config.h"
#include "tests/explorer_app/headless_client.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/public_backend_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

// Plays the add-backend dialog frame by frame: frame() draws it, click() presses a button, and the
// tests then look at the client's current login, its stored backends and whether the popup is
// still open. Choosing a type creates a login object, and a login that has its authenticator
// becomes a backend client on a later frame, filed under the MD5 text of its name. The form's
// values and the public backend live outside the client, so the fixture clears them around each
// test.
constexpr const char* kAddBackend = "Add Backend";

class AddBackendDialog : public test::HeadlessClientTest {
protected:
    void SetUp() override {
        HeadlessClientTest::SetUp();
        LocalLogin::values() = LocalLogin::Values{};
        // Without configured backends the name "archive" is free, which matters because the form
        // refuses a name already in use.
        share_.configure([](ConfigStruct& config) { config.server.local_backends.clear(); });
    }
    void TearDown() override {
        HeadlessClientTest::TearDown();
        LocalLogin::values() = LocalLogin::Values{};
        release_tel_backend();
    }

    // The dialog as the configuration window hosts it: opened once, drawn each frame.
    void draw_dialog() {
        // OpenPopup() is called once per opening, not on every frame, or the dialog would reopen
        // right after it closed itself. Setting opened_ back to false opens it again on the next
        // frame.
        if (!opened_) {
            ImGui::OpenPopup(kAddBackend);
            opened_ = true;
        }
        // ImGui wants EndPopup() only when BeginPopupModal() returned true. It is not called here,
        // so it is up to show_login().
        if (ImGui::BeginPopupModal(kAddBackend, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) client_->show_login();
    }
    std::function<void()> dialog() {
        return [this] { draw_dialog(); };
    }

    // Walks through the whole dialog: type, form, login, closing. A failed ASSERT leaves only this
    // helper and the calling test goes on, so callers check stored() before they use the client.
    void add_local(const std::string& name, const std::filesystem::path& directory) {
        opened_ = false;
        frame(dialog());
        ASSERT_TRUE(click(dialog(), kAddBackend, "Local"));
        ASSERT_TRUE(click(dialog(), kAddBackend, "Next"));
        ASSERT_NE(std::dynamic_pointer_cast<LocalLogin>(client_->login().get()), nullptr);
        auto& values = LocalLogin::values();
        // The form's buffers are filled directly instead of typing into the fields. snprintf cuts
        // text that is too long and always ends it with a zero.
        std::snprintf(values.name, sizeof values.name, "%s", name.c_str());
        std::snprintf(values.directory, sizeof values.directory, "%s", directory.c_str());
        values.check_data_hashes = false;
        // One frame draws the form with the new values before Next is pressed on it.
        frame(dialog());
        ASSERT_TRUE(click(dialog(), kAddBackend, "Next"));
        frame(dialog());  // logged in: the client is made and the dialog closes
        frame(dialog());
    }

    // Returns null when no client has that name. The pointer is copied under the lock, so the
    // client stays alive for the caller even if the map drops it afterwards.
    std::shared_ptr<BaseBackendClient> stored(const std::string& name) {
        std::lock_guard lock(client_->backends().mutex);
        auto found = client_->backends().clients.find(md5_hex(name));
        return found == client_->backends().clients.end() ? nullptr : found->second;
    }

    bool opened_ = false;
    test::TempDir data_;
};

TEST_F(AddBackendDialog, NextWithoutATypeAsksForOne) {
    test::ScopedLogCapture log("Client");
    frame(dialog());
    ASSERT_TRUE(click(dialog(), kAddBackend, "Next"));
    EXPECT_TRUE(log.contains("No backend type selected"));
    EXPECT_EQ(client_->login().get(), nullptr);
    EXPECT_TRUE(popup_open(kAddBackend));

    // The dialog is still on step 1 after the refused Next, so a type can be chosen without
    // opening it again.
    ASSERT_TRUE(click(dialog(), kAddBackend, "HTTP"));
    ASSERT_TRUE(click(dialog(), kAddBackend, "Next"));
    EXPECT_TRUE(log.contains("Selected backend type: 3"));
    EXPECT_NE(client_->login().get(), nullptr);

    // The form's own Cancel drops the step; the next frame shows step 1 again.
    client_->login().get()->canceled = true;
    frame(dialog());
    EXPECT_EQ(client_->login().get(), nullptr);
}

TEST_F(AddBackendDialog, LocalBackendIsStoredUnderItsKeyAndTheSameNameReplacesIt) {
    test::write_finalized_collection(data_ / "public", 1, false);
    add_local("archive", data_.path());
    const auto first = stored("archive");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "archive");
    EXPECT_EQ(client_->login().get(), nullptr);
    EXPECT_FALSE(popup_open(kAddBackend));

    // The form refuses a configured name, so the second login of that name is made here.
    auto again = std::make_shared<LocalLogin>();
    again->authenticator = std::make_shared<LocalAuthenticator>("archive");
    again->config_node = YAML::convert<LocalBackendConfig>::encode(LocalBackendConfig("archive", data_.path().string(), false));
    // This login already carries its authenticator and configuration, so the next frame makes the
    // client from it without any clicks.
    client_->login().set(again);
    opened_ = false;
    frame(dialog());
    const auto second = stored("archive");
    ASSERT_NE(second, nullptr);
    // first still owns the old client, so the new one cannot have been given the same address and
    // the comparison is reliable.
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->is_stop_requested());
    // stored() locks this mutex itself, so the lock is taken only after the last call to it.
    std::lock_guard lock(client_->backends().mutex);
    EXPECT_EQ(client_->backends().clients.size(), 1u);
}

TEST_F(AddBackendDialog, PublicLoginEndsAWaitingStartupPass) {
    const auto made = test::write_finalized_collection(data_ / "public", 2, false);
    // A backend that checks data hashes makes the start-up pass depend on the public backend,
    // which is why the pass stops and asks for a login.
    share_.configure([&](ConfigStruct& config) {
        LocalBackendConfig checked;
        checked.name = "checked";
        checked.data_directory = data_.path().string();
        checked.check_data_hash = true;
        config.server.local_backends = {checked};
    });
    test::PublicBackendPeers peers;
    // The peers are given the hash of the collection just written, so the check has a matching
    // entry to find.
    peers.record_central_hash(made.uuid, made.basename, made.tmc_hash);
    client_->start_startup();
    const auto startup_screen = [this] { client_->show_startup(); };
    // The login dialog appears only while frames are drawn, so the condition draws one on each
    // try, every 5 ms for up to 20 seconds.
    ASSERT_TRUE(test::wait_until(
        [&] {
            frame(startup_screen);
            return popup_open(kAddBackend);
        },
        20s, nullptr, 5ms));
    auto login = std::dynamic_pointer_cast<AwsLogin>(client_->login().get());
    ASSERT_NE(login, nullptr);
    // The login step's Next would sign in with the configured cloud; here the peers' login stands in.
    login->authenticator = peers.login();
    frame(startup_screen);
    EXPECT_NE(stored("Telmora Public"), nullptr);
    {
        // The block releases the lock before the wait below, so the start-up pass can take it to
        // reach the public backend.
        std::lock_guard lock(tel_backend_mutex);
        EXPECT_NE(tel_backend, nullptr);
    }
    // No frames are drawn during this wait: once the login is in place, the pass has to finish
    // without the screen.
    EXPECT_TRUE(test::wait_until([&] { return !client_->startup().starting_up(); }, 20s));
    ASSERT_NE(stored("checked"), nullptr);
    EXPECT_EQ(stored("checked")->get_collections().count(made.basename), 1u);
}

}  // namespace
}  // namespace telmora
