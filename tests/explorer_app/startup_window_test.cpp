// The real explorer window under the virtual X server when a local backend checks data
// hashes and nobody logs in to the public backend: whether the user cancels the login or
// it fails, the start-up goes on, the backend without hash checks lists its collection,
// and the others keep a tab that tells why they list nothing.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "client/backends/base_backend_client.h"
#include "client/frontend/client.h"
#include "client/frontend/md5_hex.h"
#include "common/config.h"
#include "tests/support/client_frames.h"
#include "tests/support/file_contents.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Answer { cancel, failed_login };

struct Case {
    const char* name;
    Answer answer;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Cancel", Answer::cancel},
    {"FailedLogin", Answer::failed_login},
};

// Each test builds a fresh share with three local backends and opens the window on it. Only the
// "plain" backend is expected to list its collection. "checked" fails because it needs the public
// login that no test completes, and "missing" because its root cannot exist.
class StartupWindow : public testing::TestWithParam<Case>, protected test::ClientWindowHarness {
protected:
    void SetUp() override {
        start_share();
        // The basename is kept because the test later looks the collection up by it in the
        // backend's map.
        plain_collection_ = test::write_spectrogram_collection(share_ / "plain" / "public", 2, 2, 64).basename;
        test::write_spectrogram_collection(share_ / "checked" / "public", 2, 2, 64);
        // A folder under a plain file cannot exist.
        test::write_file_text(share_ / "a-file", "");
        // The backends are configured before open_client(), so the start-up meets all three of
        // them. The last argument turns the hash check on, here for "checked" alone.
        Config::update([this](ConfigStruct& config) {
            config.server.local_backends = {LocalBackendConfig("plain", (share_ / "plain").string(), false),
                                            LocalBackendConfig("checked", (share_ / "checked").string(), true),
                                            LocalBackendConfig("missing", (share_ / "a-file" / "data").string(), false)};
        });
        open_client();
    }
    void TearDown() override { close_client(); }

    // ImGui keeps closed windows in its list, so the name alone would also match a dialog that is
    // already gone. The Active flag limits the match to one that is being drawn, and nullptr
    // therefore means "not open".
    static ImGuiWindow* dialog() {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && std::string(window->Name) == "Add Backend") return window;
        }
        return nullptr;
    }
    // Clicks along the dialog's bottom line of buttons, from its left or right end, until `done`.
    bool click_bottom_line_until(bool from_right, const std::function<bool()>& done) {
        // The scan needs no button positions: it clicks every 4 pixels, starting 2 pixels inside
        // the padding, so 100 steps reach 398 pixels from the chosen end. The first button there
        // that responds is the one that counts. If the dialog vanishes on the way, done() alone
        // decides the result.
        for (int step = 0; step < 100; ++step) {
            ImGuiWindow* window = dialog();
            if (window == nullptr) return done();
            // This is the middle of a row one frame high that rests on the bottom padding. With a
            // window at y 100, height 300, padding 8 and frame height 20, it gives 100 + 300 - 8 -
            // 10 = 382.
            const float y = window->Pos.y + window->Size.y - window->WindowPadding.y - ImGui::GetFrameHeight() * 0.5f;
            const float x = from_right ? window->Pos.x + window->Size.x - window->WindowPadding.x - 2.0f - 4.0f * step
                                       : window->Pos.x + window->WindowPadding.x + 2.0f + 4.0f * step;
            click(ImVec2(x, y));
            if (done()) return true;
        }
        return false;
    }
    // Clients are keyed by the MD5 of their configured name. The lock covers only the lookup, and
    // the returned shared_ptr keeps the client alive after it is released. An unknown name gives
    // nullptr.
    std::shared_ptr<BaseBackendClient> backend(const std::string& name) {
        std::lock_guard lock(client_->backends().mutex);
        auto found = client_->backends().clients.find(md5_hex(name));
        return found == client_->backends().clients.end() ? nullptr : found->second;
    }

    std::string plain_collection_;
};

TEST_P(StartupWindow, WithoutThePublicLoginTheStartUpGoesOnAndEachTabTellsItsState) {
    test::ScopedLogCapture log("Client");
    ASSERT_TRUE(frames_until([] { return dialog() != nullptr; }));
    EXPECT_EQ(client_->screen(), Client::Screen::startup);
    // The clicks are aimed from the dialog's position and size, so it is drawn a few times before
    // they are read.
    for (int i = 0; i < 5; ++i) frame();

    if (GetParam().answer == Answer::cancel) {
        ASSERT_TRUE(click_bottom_line_until(true, [&] { return dialog() == nullptr; }));
    } else {
        // Clicking stops as soon as an authenticator exists, so that no further click lands on the
        // dialog while the login is still running.
        ASSERT_TRUE(click_bottom_line_until(false, [&] {
            const auto login = client_->login().get();
            return login && login->authenticator;
        }));
        // The login runs over several frames, so its outcome is polled with a frame between checks
        // instead of being read once.
        ASSERT_TRUE(frames_until([&] {
            return client_->login().get()->authenticator->get_login_state() == LoginState::login_failed;
        }));
        EXPECT_FALSE(client_->login().get()->authenticator->get_login_error().empty());
        for (int i = 0; i < 5; ++i) frame();
        // After the failure the dialog is still open, and this second pass from the left end has
        // to close it before the start-up can go on.
        ASSERT_TRUE(click_bottom_line_until(false, [&] { return dialog() == nullptr; }));
    }

    ASSERT_TRUE(frames_until([&] { return client_->screen() == Client::Screen::content; }));
    EXPECT_TRUE(log.contains("No public backend login"));
    EXPECT_TRUE(log.contains("Initializing backends complete"));

    const auto plain = backend("plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->get_query_state(), BaseBackendClient::kQueryDone);
    EXPECT_EQ(plain->get_collections().count(plain_collection_), 1u);

    struct Failed {
        const char* name;
        std::string error;
    };
    // "a-file" is a regular file, so no directory can exist below it. The message names the
    // "public" folder under the configured root, not the root itself.
    const Failed failed[] = {
        {"checked", "Telmora Backend not available"},
        {"missing", "Root directory " + (share_ / "a-file" / "data" / "public").string() + " does not exist"},
    };
    for (const Failed& f : failed) {
        const auto client = backend(f.name);
        ASSERT_NE(client, nullptr) << f.name;
        EXPECT_EQ(client->get_query_state(), BaseBackendClient::kQueryFailed) << f.name;
        EXPECT_EQ(client->get_query_error(), f.error) << f.name;
    }
    // Their failures are told in their tabs, with no dialog over the window.
    for (int i = 0; i < 10; ++i) frame();
    EXPECT_EQ(ImGui::GetTopMostPopupModal(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Answers, StartupWindow, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
