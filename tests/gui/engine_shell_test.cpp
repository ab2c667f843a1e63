// The engine window driven frame by frame under an X server: what each state of
// the shell shows, and what its buttons do. Buttons are pressed through ImGui's
// own activation of an item id, exactly as a click would press them.

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/cloud/aws_login.h"
#include "common/cloud/cloud_settings.h"
#include "common/config.h"
#include "common/eula.h"
#include "common/login.h"
#include "server/central/tel_central.h"
#include "server/engine/oda_file_list.h"
#include "server/gui/server.h"
#include "tests/support/file_contents.h"
#include "tests/support/identity_stub.h"
#include "tests/support/loopback_http_stub.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker_gate.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// True when a window whose name contains `fragment` was drawn in the last frame
// (child regions are named "<parent>/<name>_<id>").
bool window_shown(std::string_view fragment) {
    // ImGui keeps a window object after its window stops being drawn, so a name match alone would
    // also find dialogs closed long ago. Active is what ties the match to the latest frame.
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
        if (window->Active && std::string_view(window->Name).find(fragment) != std::string_view::npos) return true;
    return false;
}

// Queues a press of the button `label` drawn directly in window `window_name`;
// the next frame presses it.
void press(const char* window_name, const char* label) {
    // The id is the label hashed with the window's own id, so a button inside a child region, a
    // table or a pushed id is not reached this way. An id that no drawn item uses is ignored
    // without an error. ImGui holds one queued activation, so run a frame between two presses. The
    // ASSERT leaves only this helper, and the calling test goes on.
    ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    ASSERT_NE(window, nullptr) << window_name;
    ImGui::ActivateItem(window->GetID(label));
}

// A login step that fails while its dialog draws a table.
class ThrowingLogin : public BaseLogin {
public:
    void draw() override {
        // EndTable belongs only to a BeginTable that returned true, so a clipped table ends the
        // drawing here and nothing is thrown.
        if (!ImGui::BeginTable("login_table", 2)) return;
        ImGui::TableNextColumn();
        // The exception leaves both this id and the table open, so the frame that catches it has
        // to unwind ImGui's stacks before later frames can draw.
        ImGui::PushID("row");
        throw std::runtime_error("drawer failed inside a table");
    }
};

// A login step whose authenticator is logged in but of another kind than the public cloud's.
class ForeignAuthenticator : public BaseAuthenticator {
public:
    ForeignAuthenticator() : BaseAuthenticator("foreign") {}
    void login(const BaseCredentials&, const YAML::Node&) override {}
    void logout() override {}
    // Reports success without any login() call, so the shell meets a finished login in the first
    // frame that looks at it.
    LoginState get_login_state() override { return LoginState::logged_in; }
};

// Tests first put the configuration, the agreement and config_error in place, then call open(),
// and only then frames(), which dereferences server_. Each test gets a share of its own, so
// nothing it stores reaches the next one.
class EngineShell : public testing::Test {
protected:
    void SetUp() override {
        // A skip here also skips the test body, but TearDown still runs, with server_ and share_
        // both null.
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
        share_ = std::make_unique<test::TestShare>();
        share_->configure([](ConfigStruct& record) { record.server.imgui.display_size = {800, 600}; });
        share_->use_local_data_directory();
    }
    void TearDown() override {
        // The server goes first because it works on the share's configuration and files.
        // config_error is a global, so a text left in it would replace the window content of the
        // next test.
        server_.reset();
        config_error.clear();
        share_.reset();
    }

    void accept_eula() { Eula().set_engine_accepted(true); }
    // With "require", OK goes straight to the catalogue; with "allow" or "prevent" it opens the
    // login first. The tests below rely on this difference.
    void set_local(const char* local) {
        share_->configure([&](ConfigStruct& record) { record.server.telmora_public.local = local; });
    }
    Server& open() {
        // A second call in one test would build the new Server before the old one is destroyed, so
        // call it once.
        server_ = std::make_unique<Server>();
        return *server_;
    }
    void frames(int count = 1) {
        // frame() returns false once the window is to close, so a test that expects closing calls
        // frame() itself. A failed ASSERT ends this loop but not the test.
        for (int i = 0; i < count; ++i) ASSERT_TRUE(server_->frame());
    }

    std::unique_ptr<test::TestShare> share_;
    std::unique_ptr<Server> server_;
};

struct ErrorTextCase {
    const char* name;
    const char* text;
    bool errors_shown;
};

class EngineShellErrorText : public EngineShell, public testing::WithParamInterface<ErrorTextCase> {};

TEST_P(EngineShellErrorText, TwoCharactersOrMoreReplaceTheContent) {
    // Set before the server opens. The agreement is not accepted here, so it is the content that
    // the error text has to replace: "x" has length 1 and leaves the agreement up, while "* " has
    // length 2 and hides it, although its second character is a blank.
    config_error = GetParam().text;
    open();
    frames(2);
    EXPECT_EQ(window_shown("/##config-errors_"), GetParam().errors_shown);
    EXPECT_EQ(window_shown("/EULA_"), !GetParam().errors_shown);
}

INSTANTIATE_TEST_SUITE_P(Texts, EngineShellErrorText,
                         testing::Values(ErrorTextCase{"one_character", "x", false},
                                         ErrorTextCase{"two_characters", "* ", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineShell, AcceptingTheAgreementShowsTheStartScreenAndIsRemembered) {
    Server& server = open();
    frames(2);
    ASSERT_TRUE(window_shown("/EULA_"));
    press("Telmora", "Accept");
    // The first frame carries out the queued press and the second draws the screen that results
    // from it.
    frames(2);
    EXPECT_FALSE(window_shown("/EULA_"));
    // No catalogue and no login exist yet: accepting leads to the start screen, and work begins
    // only with its OK button.
    EXPECT_EQ(server.central(), nullptr);
    EXPECT_EQ(server.login_object(), nullptr);
    EXPECT_TRUE(Eula().engine_accepted());
}

TEST_F(EngineShell, DecliningTheAgreementClosesTheWindowAndAsksAgainNextTime) {
    Server& server = open();
    frames(2);
    press("Telmora", "Decline");
    frames(1);  // the press
    // Called directly because frames() would fail on the false that is expected here. The frame
    // that handled the press still returned true.
    EXPECT_FALSE(server.frame());
    EXPECT_TRUE(glfwWindowShouldClose(server.window()));
    EXPECT_FALSE(Eula().engine_accepted());
    // Declining writes the file too, so its existence says nothing about acceptance; the stored
    // answer has to be read.
    EXPECT_TRUE(fs::exists(share_->path() / "engine_eula.yml"));
}

TEST_F(EngineShell, DuplicateBackendNamesShowTheErrorsWindowInsteadOfTheStart) {
    accept_eula();
    share_->configure([](ConfigStruct& record) {
        // The share starts with one backend, named "local", at index 0. Its copy lands at index 1,
        // and the message names that later entry.
        record.server.local_backends.push_back(record.server.local_backends.front());
    });
    Server& server = open();
    frames(2);
    EXPECT_TRUE(window_shown("ERRORS"));
    EXPECT_NE(server.validation_errors().find("server.local_backends[1].name = local is not unique"),
              std::string::npos);
    press("Telmora", "OK");  // no start button is drawn, so nothing starts
    frames(2);
    EXPECT_EQ(server.central(), nullptr);
    EXPECT_EQ(server.login_object(), nullptr);
}

TEST_F(EngineShell, LocalOnlyStartShowsTheCatalogueWithoutLogin) {
    accept_eula();
    set_local("require");
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->object = "M31";
    file->downlink_link = "http://127.0.0.1/files/blc_guppi_m31.0000.raw";
    test::write_file_bytes(share_->path() / kOdaFileListName, write_oda_file_list({file}));
    Server& server = open();
    frames(2);
    press("Telmora", "OK");
    frames(1);
    ASSERT_NE(server.central(), nullptr);
    EXPECT_EQ(server.login_object(), nullptr);
    // The query runs on a thread of its own, so the test waits for it first and then draws frames
    // that can show its result.
    ASSERT_TRUE(server.central()->wait_until_idle(std::chrono::seconds(10)));
    frames(3);
    EXPECT_FALSE(window_shown("Query in progress..."));
    EXPECT_FALSE(window_shown("Login"));
    // Tables, like windows, stay known to ImGui after they were last drawn. Comparing
    // LastFrameActive with the frame count proves that the table was part of the latest frame.
    ImGuiTable* table = ImGui::TableFindByID(ImGui::FindWindowByName("Telmora")->GetID("main_table"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->LastFrameActive, ImGui::GetFrameCount());
    ASSERT_NE(server.central()->published_objects(), nullptr);
    EXPECT_EQ(server.central()->published_objects()->front()->name, "M31");
}

class EngineShellLogin : public EngineShell, public testing::WithParamInterface<const char*> {};

TEST_P(EngineShellLogin, OkOpensTheLoginAndCancelReturnsToTheStart) {
    accept_eula();
    set_local(GetParam());
    Server& server = open();
    frames(2);
    press("Telmora", "OK");
    frames(2);
    ASSERT_NE(server.login_object(), nullptr);
    EXPECT_EQ(server.central(), nullptr);
    EXPECT_TRUE(window_shown("Login"));
    press("Login", "Cancel");
    frames(3);
    EXPECT_EQ(server.login_object(), nullptr);
    EXPECT_FALSE(window_shown("Login"));
    EXPECT_EQ(server.central(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Settings, EngineShellLogin, testing::Values("allow", "prevent"));

// The public login through its dialog, against a loopback identity service and a
// storage endpoint whose answer the test holds back.
class EngineShellPublicLogin : public EngineShell {
protected:
    void SetUp() override {
        // Held before anything can send a request, so that no storage answer slips through early.
        storage_answer_.hold();
        EngineShell::SetUp();
        // The skip in the base SetUp returns only from that function, so it has to be checked
        // again here before share_ is used.
        if (IsSkipped()) return;
        // The cloud settings and the alpha_logs value are shared by the whole process, so both are
        // saved here and put back in TearDown for the tests that follow.
        saved_settings_ = cloud::cloud_settings();
        cloud::CloudSettings settings;
        settings.account_id = test::kStubAccountId;
        settings.identity_pool_id = test::kStubIdentityPool;
        settings.cognito_endpoint = identity_.endpoint();
        settings.s3_endpoint = storage_.endpoint();
        // No stub answers for these two services; the loopback address keeps such requests on this
        // machine.
        settings.dynamodb_endpoint = "http://127.0.0.1:9";
        settings.lambda_endpoint = "http://127.0.0.1:9";
        // The storage request stays open while the test looks at the modal, so the timeout of
        // 20000 ms, or 20 s, has to outlast those checks. With a single attempt, a refused or
        // missing answer is final at once.
        settings.request_timeout_ms = 20000;
        settings.max_attempts = 1;
        cloud::set_cloud_settings(settings);
        saved_alpha_logs_ = AwsLogin::values().alpha_logs;
        AwsLogin::values().alpha_logs = false;
        accept_eula();
        set_local("prevent");
    }
    void TearDown() override {
        // Released before the server is destroyed, since its query thread may still be waiting for
        // this answer. The failed login test never releases it itself, and the successful one has
        // already done so, so a second release must do no harm. The settings are restored only
        // after the server is gone.
        storage_answer_.release();
        EngineShell::TearDown();
        cloud::set_cloud_settings(saved_settings_);
        AwsLogin::values().alpha_logs = saved_alpha_logs_;
    }

    // Presses OK, then Next in the Login dialog, and steps frames until the login settled.
    void log_in(Server& server) {
        frames(2);
        press("Telmora", "OK");
        frames(2);
        ASSERT_TRUE(window_shown("Login"));
        press("Login", "Next");
        frames(1);
        // False also when the login object or its authenticator is missing. The frame run after
        // pressing Next therefore matters: without it the wait could end before the login has
        // begun. Success and failure both count as settled, and the caller tells them apart.
        const auto logging_in = [&] {
            return server.login_object() && server.login_object()->authenticator &&
                   server.login_object()->authenticator->get_login_state() == LoginState::logging_in;
        };
        ASSERT_TRUE(test::wait_until(
            [&] {
                // The shell moves on only inside frame(), so the wait has to keep drawing while
                // the login runs.
                frames(1);
                return !logging_in();
            },
            test::kWaitLimit, nullptr, std::chrono::milliseconds(5)));
        frames(2);
    }

    test::IdentityServiceStub identity_;
    // Held until the test lets the storage endpoint answer.
    test::WorkerGate storage_answer_;
    // The handler uses storage_answer_, which is declared earlier and so outlives this stub. The
    // 404 makes the refresh find no list in storage.
    test::LoopbackHttpStub storage_{[this](const test::StubRequest&) {
        storage_answer_.pass();
        test::StubResponse response;
        response.status = 404;
        return response;
    }};
    cloud::CloudSettings saved_settings_;
    bool saved_alpha_logs_ = true;
};

TEST_F(EngineShellPublicLogin, SuccessfulLoginStartsTheCatalogueQueryBehindItsModal) {
    Server& server = open();
    log_in(server);
    ASSERT_NE(server.central(), nullptr);
    EXPECT_EQ(server.login_object(), nullptr);
    EXPECT_FALSE(window_shown("Login"));
    // The refresh of the file list waits for the held storage answer; the frames after the
    // query thread took it show the modal.
    ASSERT_TRUE(test::wait_until([&] { return server.central()->current_query() == TelCentral::kRefreshedFileList; },
                                 [&] { return "query " + std::to_string(server.central()->current_query()); }));
    frames(2);
    EXPECT_TRUE(window_shown("Query in progress..."));
    ImGuiTable* table = ImGui::TableFindByID(ImGui::FindWindowByName("Telmora")->GetID("main_table"));
    // Null when the table has not been drawn at all so far; otherwise it must be missing from the
    // latest frame, because the modal stands in its place.
    EXPECT_TRUE(table == nullptr || table->LastFrameActive != ImGui::GetFrameCount());

    storage_answer_.release();
    ASSERT_TRUE(server.central()->wait_until_idle(std::chrono::seconds(20)));
    frames(3);
    EXPECT_FALSE(window_shown("Query in progress..."));
    table = ImGui::TableFindByID(ImGui::FindWindowByName("Telmora")->GetID("main_table"));
    ASSERT_NE(table, nullptr);
    // The table is drawn even though the query found nothing to list.
    EXPECT_EQ(table->LastFrameActive, ImGui::GetFrameCount());
    EXPECT_EQ(server.central()->published_objects(), nullptr);  // no list anywhere
}

TEST_F(EngineShellPublicLogin, FailedLoginShowsItsTextUntilOkThenTheStartAgain) {
    identity_.set_mode(test::IdentityServiceStub::Mode::refuse);
    Server& server = open();
    log_in(server);
    ASSERT_NE(server.login_object(), nullptr);
    // The login object stays in place after a failure, because its dialog still has to show the
    // text. Cancel is not needed here: OK alone drops it and leads back to the start.
    EXPECT_EQ(server.login_object()->authenticator->get_login_state(), LoginState::login_failed);
    EXPECT_TRUE(window_shown("Login"));
    EXPECT_EQ(server.central(), nullptr);
    press("Login", "OK");
    frames(3);
    EXPECT_EQ(server.login_object(), nullptr);
    EXPECT_FALSE(window_shown("Login"));
    EXPECT_EQ(server.central(), nullptr);
}

struct DrawerFailureCase {
    const char* name;
    // A factory rather than a login object: the parameters are created before the tests run, and
    // each test should get a fresh login of its own.
    std::function<std::shared_ptr<BaseLogin>()> login;
    const char* message;
};

class EngineShellDrawerFailure : public EngineShell, public testing::WithParamInterface<DrawerFailureCase> {};

TEST_P(EngineShellDrawerFailure, ShowsUnexpectedErrorUntilOkAndFramesGoOn) {
    accept_eula();
    Server& server = open();
    frames(2);
    test::ScopedLogCapture log("Server");
    // Hands the login to the shell directly, without the start screen's OK. The log capture is
    // already in place, so it sees the first failure.
    server.begin_login(GetParam().login());
    // frames() expects true from frame(), so this also checks that the exception does not leave
    // the frame or close the window.
    frames(2);
    EXPECT_TRUE(window_shown("Unexpected Error"));
    EXPECT_TRUE(log.contains(std::string("error Exception in custom_main_loop: ") + GetParam().message)) << log.text();
    server.begin_login(nullptr);  // the failing step is gone; the dialog stays until OK
    frames(3);
    EXPECT_TRUE(window_shown("Unexpected Error"));
    press("Unexpected Error", "OK");
    frames(3);
    EXPECT_FALSE(window_shown("Unexpected Error"));
}

INSTANTIATE_TEST_SUITE_P(
    Drawers, EngineShellDrawerFailure,
    testing::Values(DrawerFailureCase{"inside_a_table", [] { return std::make_shared<ThrowingLogin>(); },
                                      "drawer failed inside a table"},
                    DrawerFailureCase{"foreign_authenticator",
                                      [] {
                                          // This login's drawer would throw as well, but the
                                          // expected message is that of the authenticator check,
                                          // so the wrong kind has to be reported instead of the
                                          // table failure.
                                          auto login = std::make_shared<ThrowingLogin>();
                                          login->authenticator = std::make_shared<ForeignAuthenticator>();
                                          return login;
                                      },
                                      "DEVELOPER ERROR: login_object->authenticator is not AnonAwsAuthenticator"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineShell, ResizeIsStoredOnce) {
    accept_eula();
    Server& server = open();
    frames(2);
    // The X server applies the new size later, so the loop below keeps drawing frames until the
    // framebuffer reports a width of 700.
    glfwSetWindowSize(server.window(), 700, 500);
    int width = 0;
    int height = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            frames(1);
            glfwGetFramebufferSize(server.window(), &width, &height);
            return width == 700;
        },
        test::kWaitLimit, [&] { return "width " + std::to_string(width); }, std::chrono::milliseconds(0)));
    frames(1);  // the frame that sees the new size stores it
    const auto stored = Config::config_struct()->server.imgui.display_size;
    EXPECT_EQ(stored.width, 700);
    EXPECT_EQ(stored.height, 500);
    // Reads the file itself, since the record checked above could have changed in memory alone.
    EXPECT_NE(test::read_file_text(Config::config_file_path()).find("width: 700"), std::string::npos);

    // Later frames of the same size write nothing.
    fs::remove(Config::config_file_path());
    // With the file removed, another store would create it again, so its absence after five frames
    // shows that nothing was written.
    frames(5);
    EXPECT_FALSE(fs::exists(Config::config_file_path()));
}

TEST(EngineShellSize, OnlyChangedNonEmptySizesAreStored) {
    // Each size is compared with a stored 800 x 600. 801 x 600 differs in one dimension and is
    // stored, 800 x 600 is unchanged, and 0 x 600 differs but is empty, so neither of those is. 1
    // x 1 shows that there is no minimum above zero.
    struct Case {
        int width, height;
        bool stored;
    } cases[] = {{800, 600, false}, {801, 600, true}, {800, 601, true}, {0, 0, false}, {0, 600, false},
                 {800, 0, false},   {1, 1, true}};
    for (const auto& c : cases) {
        const auto size = Server::display_size_to_store(c.width, c.height, DisplaySize{800, 600});
        EXPECT_EQ(size.has_value(), c.stored) << c.width << "x" << c.height;
        if (size) {
            EXPECT_EQ(size->width, c.width);
            EXPECT_EQ(size->height, c.height);
        }
    }
}

}  // namespace
}  // namespace telmora
