// Anonymous login against a loopback identity service, and the login step's
// state logic (its drawing runs in a headless ImGui frame).

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "common/cloud/alpha_sink.h"
#include "common/cloud/anon_aws_authenticator.h"
#include "common/cloud/aws_login.h"
#include "common/logging.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/identity_stub.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using test::IdentityServiceStub;
using Mode = IdentityServiceStub::Mode;
using namespace std::chrono_literals;

// Points the login at the stub and leaves the other services on a loopback port. The 5 ms retry
// delay keeps the cases that go through several attempts quick, and the timeout is a parameter
// because the silent cases depend on its length.
cloud::CloudSettings stub_settings(const IdentityServiceStub& identity, long request_timeout_ms = 3000) {
    cloud::CloudSettings settings;
    settings.account_id = test::kStubAccountId;
    settings.identity_pool_id = test::kStubIdentityPool;
    settings.cognito_endpoint = identity.endpoint();
    settings.s3_endpoint = "http://127.0.0.1:9";  // never contacted by the login itself
    settings.dynamodb_endpoint = "http://127.0.0.1:9";
    settings.lambda_endpoint = "http://127.0.0.1:9";
    settings.request_timeout_ms = request_timeout_ms;
    settings.retry_base_delay_ms = 5;
    return settings;
}

class LoginTest : public ::testing::Test {
protected:
    // Loggers are registered before the test body constructs an authenticator, and fixtures that
    // override SetUp have to call this one first.
    void SetUp() override { test::register_test_loggers(); }
};

// One stub behaviour with the outcome it must lead to. The field requests is the exact number the
// stub sees over the whole login, further attempts included.
struct LoginCase {
    const char* name;
    Mode mode;
    long request_timeout_ms;
    LoginState state;
    const char* error_part;  // empty: no error text
    size_t requests;
};

class LoginOutcome : public LoginTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginOutcome, EndsInTheRightStateWithClientsOnlyOnSuccess) {
    const auto& c = GetParam();
    IdentityServiceStub identity;
    identity.set_mode(c.mode);
    AnonAwsAuthenticator authenticator("Telmora Public", stub_settings(identity, c.request_timeout_ms));
    // Constructing the authenticator does not start a login; only the call to login below does.
    EXPECT_EQ(authenticator.get_login_state(), LoginState::logged_out);

    authenticator.login(AnonAwsCredentials("anonymous"), YAML::Node());
    // The login settles in the background, so the state, the error and the request count are read
    // only after this wait. Its limit of 20 s is far above the slowest case, where three attempts
    // of 150 ms plus short delays take about half a second.
    ASSERT_TRUE(authenticator.wait_until_settled(20s));
    EXPECT_EQ(authenticator.get_login_state(), c.state);
    // The counts pin down the retry rule: a refusal ends the login after one request, while an
    // HTTP 500 or a timeout is tried three times. Success takes two requests, and so does the
    // reply with incomplete credentials, which is not asked for again.
    EXPECT_EQ(identity.requests().size(), c.requests);
    EXPECT_EQ(identity.problems(), "");

    const std::string error = authenticator.get_login_error();
    // An empty error_part starts with the terminating zero, which selects the branch demanding no
    // error text at all.
    if (*c.error_part) {
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    } else {
        EXPECT_EQ(error, "");
    }
    const bool logged_in = c.state == LoginState::logged_in;
    // The three clients appear together or not at all, so a failed login must not leave one of
    // them behind.
    EXPECT_EQ(authenticator.get_s3_client() != nullptr, logged_in);
    EXPECT_EQ(authenticator.get_dynamodb_client() != nullptr, logged_in);
    EXPECT_EQ(authenticator.get_lambda_client() != nullptr, logged_in);
}

INSTANTIATE_TEST_SUITE_P(
    States, LoginOutcome,
    ::testing::Values(LoginCase{"success", Mode::grant, 3000, LoginState::logged_in, "", 2},
                      LoginCase{"refused", Mode::refuse, 3000, LoginState::login_failed, "NotAuthorizedException", 1},
                      LoginCase{"server_error", Mode::server_error, 3000, LoginState::login_failed,
                                "HTTP 500 InternalErrorException", 3},
                      LoginCase{"time_out", Mode::silent, 150, LoginState::login_failed, "Timeout", 3},
                      LoginCase{"incomplete_credentials", Mode::no_credentials, 3000, LoginState::login_failed,
                                "no SessionToken", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginTest, RepeatedLoginWarnsAndRetryAfterFailureSucceeds) {
    IdentityServiceStub identity;
    identity.set_mode(Mode::refuse);
    auto authenticator = std::make_shared<AnonAwsAuthenticator>("Retry Backend", stub_settings(identity));
    // The captured logger is named after the backend with a fixed prefix, so the name given here
    // must match the one passed to the constructor.
    test::ScopedLogCapture capture("AnonAwsAuth_Retry Backend");

    authenticator->login(AnonAwsCredentials(), YAML::Node());
    ASSERT_TRUE(authenticator->wait_until_settled(10s));
    ASSERT_EQ(authenticator->get_login_state(), LoginState::login_failed);
    EXPECT_TRUE(capture.contains("info Login from logged out state"));
    EXPECT_TRUE(capture.contains("error Login failed: HTTP 400 NotAuthorizedException"));

    // The same stub and the same authenticator are used again, so the second login starts from
    // login_failed and not from logged_out, which is why a different log line is expected below.
    identity.set_mode(Mode::grant);
    authenticator->login(AnonAwsCredentials(), YAML::Node());
    ASSERT_TRUE(authenticator->wait_until_settled(10s));
    EXPECT_EQ(authenticator->get_login_state(), LoginState::logged_in);
    EXPECT_TRUE(capture.contains("info Retry login"));
    // A successful retry also clears the error text left by the failed attempt.
    EXPECT_EQ(authenticator->get_login_error(), "");

    // A login while already logged in only warns, so the message is expected at once, without
    // another wait.
    authenticator->login(AnonAwsCredentials(), YAML::Node());
    EXPECT_TRUE(capture.contains("warning Already logged in!"));

    // Anonymous credentials cannot be given back: still logged in, clients usable.
    authenticator->logout();
    EXPECT_TRUE(capture.contains("info Can't log out of anonymous credentials!"));
    EXPECT_EQ(authenticator->get_login_state(), LoginState::logged_in);
    auto lambda = authenticator->get_lambda_client();
    EXPECT_NE(lambda, nullptr);
    // Asking twice returns the same client object, not a new one for each call.
    EXPECT_EQ(authenticator->get_lambda_client(), lambda);
    // Secrets never reach the log.
    EXPECT_EQ(capture.text().find("stub-session-token"), std::string::npos);
    EXPECT_EQ(capture.text().find("S3RVER"), std::string::npos);
}

// Before a login the client getters return null and log a warning instead of throwing or starting
// a login by themselves, and logging out is equally harmless. The empty request list at the end
// confirms that none of these calls reached the identity service.
TEST_F(LoginTest, LoggedOutAuthenticatorHandsOutNoClients) {
    IdentityServiceStub identity;
    AnonAwsAuthenticator authenticator("Idle Backend", stub_settings(identity));
    test::ScopedLogCapture capture("AnonAwsAuth_Idle Backend");
    EXPECT_EQ(authenticator.get_s3_client(), nullptr);
    EXPECT_EQ(authenticator.get_lambda_client(), nullptr);
    EXPECT_TRUE(capture.contains("warning Not logged in!"));
    authenticator.logout();
    EXPECT_TRUE(capture.contains("warning Already logged out!"));
    EXPECT_TRUE(identity.requests().empty());
}

TEST_F(LoginTest, OtherCredentialKindsAreRefused) {
    struct OtherCredentials : BaseCredentials {
        std::string username() const override { return "user"; }
        std::string detail() const override { return ""; }
    };
    IdentityServiceStub identity;
    AnonAwsAuthenticator authenticator("Cast Backend", stub_settings(identity));
    // The credentials arrive as the base type and a mismatch surfaces as std::bad_cast. The state
    // must still be logged_out afterwards, so the kind has to be checked before the login is
    // marked as begun.
    EXPECT_THROW(authenticator.login(OtherCredentials(), YAML::Node()), std::bad_cast);
    EXPECT_EQ(authenticator.get_login_state(), LoginState::logged_out);
}

TEST_F(LoginTest, DestroyingDuringASilentLoginDoesNotWaitForTheTimeouts) {
    IdentityServiceStub identity;
    identity.set_mode(Mode::silent);
    auto authenticator = std::make_unique<AnonAwsAuthenticator>("Slow Backend", stub_settings(identity, 3000));
    authenticator->login(AnonAwsCredentials(), YAML::Node());
    // A false result proves the request is still pending, so the destruction below really does
    // interrupt a running login.
    EXPECT_FALSE(authenticator->wait_until_settled(100ms));
    const auto start = std::chrono::steady_clock::now();
    authenticator.reset();
    // The clock starts about 100 ms into a 3000 ms timeout, leaving roughly 2900 ms of the first
    // attempt. Finishing below 2500 ms is therefore possible only if the destructor abandons the
    // request instead of sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// ---------------------------------------------------------------- the login step

class LoginStepTest : public LoginTest {
protected:
    // The login step reads process-wide settings and form values, so both are set before a test
    // creates a step. The earlier settings are saved first for TearDown, and the form values are
    // reset because a test may have changed them.
    void SetUp() override {
        LoginTest::SetUp();
        identity_ = std::make_unique<IdentityServiceStub>();
        saved_ = cloud::cloud_settings();
        cloud::set_cloud_settings(stub_settings(*identity_));
        AwsLogin::values() = AwsLogin::Values{};
    }
    void TearDown() override {
        // The attached sink can hold an authenticator, so it is detached here, while the stub that
        // the authenticator talks to still exists; the fixture members are destroyed only after
        // TearDown.
        detach_alpha_sink(0ms);
        cloud::set_cloud_settings(saved_);
    }

    std::unique_ptr<IdentityServiceStub> identity_;
    cloud::CloudSettings saved_;
};

TEST_F(LoginStepTest, NextMakesANewAuthenticatorEachTimeAndAttachesOneSink) {
    AwsLogin step;
    step.press_next();
    // This copy keeps the first authenticator alive, so the second one cannot be allocated at the
    // same address and the inequality below is meaningful.
    auto first = step.authenticator;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "Telmora Public");
    auto sink = attached_alpha_sink();
    ASSERT_NE(sink, nullptr);

    step.press_next();
    EXPECT_NE(step.authenticator, first);
    EXPECT_EQ(attached_alpha_sink(), sink) << "a second press must not add a sink";

    // The step exposes only the base type, while waiting for the login to settle needs the
    // concrete class.
    auto* anonymous = dynamic_cast<AnonAwsAuthenticator*>(step.authenticator.get());
    ASSERT_NE(anonymous, nullptr);
    ASSERT_TRUE(anonymous->wait_until_settled(10s));
    EXPECT_EQ(anonymous->get_login_state(), LoginState::logged_in);
    EXPECT_FALSE(step.canceled);
}

TEST_F(LoginStepTest, PressingNextAgainReleasesTheEarlierAuthenticator) {
    AwsLogin step;
    step.press_next();
    // A weak pointer observes the object without keeping it alive; a shared copy here would make
    // the expiry check fail.
    const std::weak_ptr<BaseAuthenticator> first = step.authenticator;
    // The step and the upload sink were its only holders; both let go of it here, and its
    // destructor logs through the sink it is being taken out of.
    step.press_next();
    EXPECT_TRUE(first.expired());
    EXPECT_NE(step.authenticator, nullptr);
}

TEST_F(LoginStepTest, WithoutAlphaLogsNoSinkIsAttached) {
    // The form values are static and shared by all steps, so the change takes effect without a
    // step at hand. SetUp restores the default for the next test.
    AwsLogin::values().alpha_logs = false;
    AwsLogin step;
    step.press_next();
    EXPECT_NE(step.authenticator, nullptr);
    EXPECT_EQ(attached_alpha_sink(), nullptr);
}

TEST_F(LoginStepTest, CancelMakesNoAuthenticatorAndKeepsTheName) {
    AwsLogin step;
    step.press_cancel();
    EXPECT_TRUE(step.canceled);
    EXPECT_EQ(step.authenticator, nullptr);
    EXPECT_STREQ(AwsLogin::values().backend_name, "Telmora Public");
    // Cancelling must not contact the identity service either, not even for a login that is later
    // dropped.
    EXPECT_TRUE(identity_->requests().empty());
}

TEST_F(LoginStepTest, DrawingAFrameWithoutClicksStartsNothing) {
    test::HeadlessImGui gui;
    AwsLogin step;
    for (int frame = 0; frame < 3; ++frame) {
        gui.new_frame(1.0f / 60.0f);
        gui.begin_window("login", ImVec2(500, 300));
        step.draw();
        // ImGui needs each window closed before its frame ends, so End comes between the step's
        // drawing and end_frame.
        ImGui::End();
        gui.end_frame();
    }
    EXPECT_EQ(step.authenticator, nullptr);
    EXPECT_FALSE(step.canceled);
    EXPECT_TRUE(AwsLogin::values().check_data_hashes);
}

}  // namespace
}  // namespace telmora
