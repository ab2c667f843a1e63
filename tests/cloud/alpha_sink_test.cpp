// The alpha log sink: what it keeps, when it uploads, and the objects that land
// in the local storage peer.

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/cloud/alpha_sink.h"
#include "common/cloud/anon_aws_authenticator.h"
#include "common/logging.h"
#include "tests/support/identity_stub.h"
#include "tests/support/loopback_http_stub.h"
#include "tests/support/node_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;
using test::IdentityServiceStub;

constexpr const char* kLogBucket = "telmora-logs";

struct Upload {
    std::string key;
    std::string body;
};

class AlphaSinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        storage_dir_ = std::make_unique<test::TempDir>();
        storage_ = test::start_object_storage_peer(storage_dir_->path(), {kLogBucket});
    }
    static void TearDownTestSuite() {
        storage_.reset();
        storage_dir_.reset();
    }

    void SetUp() override {
        test::register_test_loggers();
        seen_keys_ = stored_keys();
    }
    void TearDown() override { detach_alpha_sink(0ms); }

    cloud::CloudSettings settings() const {
        cloud::CloudSettings s;
        s.account_id = test::kStubAccountId;
        s.identity_pool_id = test::kStubIdentityPool;
        s.cognito_endpoint = identity_.endpoint();
        s.s3_endpoint = storage_->endpoint();
        s.log_bucket = kLogBucket;
        s.retry_base_delay_ms = 5;
        return s;
    }

    std::shared_ptr<AnonAwsAuthenticator> logged_in_authenticator() {
        auto authenticator = std::make_shared<AnonAwsAuthenticator>("Alpha Backend", settings());
        authenticator->login(AnonAwsCredentials(), YAML::Node());
        EXPECT_TRUE(authenticator->wait_until_settled(10s));
        EXPECT_EQ(authenticator->get_login_state(), LoginState::logged_in);
        return authenticator;
    }

    static void wait_for_uploads() {
        auto sink = attached_alpha_sink();
        ASSERT_NE(sink, nullptr);
        ASSERT_TRUE(sink->uploader().wait_until_idle(10s));
    }

    // Keys of every object in the log bucket, from the peer's folder.
    static std::vector<std::string> stored_keys() {
        std::vector<std::string> keys;
        const auto bucket = storage_dir_->path() / kLogBucket;
        if (!std::filesystem::exists(bucket)) return keys;
        const std::string suffix = "._S3rver_object";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(bucket)) {
            const std::string relative = std::filesystem::relative(entry.path(), bucket).generic_string();
            if (relative.size() > suffix.size() && relative.ends_with(suffix))
                keys.push_back(relative.substr(0, relative.size() - suffix.size()));
        }
        return keys;
    }

    // Objects uploaded since the test began, fetched back through the peer.
    std::vector<Upload> new_uploads() const {
        std::vector<Upload> uploads;
        cloud::S3Client s3(settings().client_configuration(storage_->endpoint()),
                           std::make_shared<cloud::StaticCredentialsProvider>(
                               cloud::AwsCredentials{"S3RVER", "S3RVER", "", {}}));
        for (const auto& key : stored_keys()) {
            if (std::find(seen_keys_.begin(), seen_keys_.end(), key) != seen_keys_.end()) continue;
            auto object = s3.get_object(kLogBucket, key);
            EXPECT_TRUE(object) << object.error().describe();
            if (object) uploads.push_back({key, object.value().body});
        }
        return uploads;
    }

    static std::vector<std::string> lines_of(const std::string& body) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = body.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(body.substr(start, end - start));
        EXPECT_EQ(start, body.size()) << "every line ends in CR LF";
        return lines;
    }

    static inline std::unique_ptr<test::TempDir> storage_dir_;
    static inline std::unique_ptr<test::NodePeer> storage_;
    IdentityServiceStub identity_;
    std::vector<std::string> seen_keys_;
};

TEST_F(AlphaSinkTest, ErrorUploadsTheLastHundredLinesUnderAKeyOfTheAgreedForm) {
    attach_alpha_sink(logged_in_authenticator());
    auto engine = spdlog::get("Engine");
    for (int i = 0; i < 150; ++i) engine->info("step {}", i);
    engine->error("job failed");
    wait_for_uploads();

    const auto uploads = new_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    static const std::regex key_form(
        R"(logs/telmora/2\.1\.1/\d{8}_\d{6}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.txt)");
    EXPECT_TRUE(std::regex_match(uploads[0].key, key_form)) << uploads[0].key;

    const auto lines = lines_of(uploads[0].body);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_NE(lines.front().find("[Engine] [info] step 51"), std::string::npos) << lines.front();
    EXPECT_NE(lines[98].find("step 149"), std::string::npos);
    EXPECT_NE(lines.back().find("[Engine] [error] job failed"), std::string::npos) << lines.back();
}

TEST_F(AlphaSinkTest, TraceIsDroppedDebugIsKeptAndOnlyErrorsUpload) {
    attach_alpha_sink(logged_in_authenticator());
    auto stage = spdlog::get("Stage1");
    stage->trace("trace detail");
    stage->debug("debug detail");
    stage->warn("a warning");
    spdlog::default_logger()->error("default logger error");  // never reaches the sink
    wait_for_uploads();
    EXPECT_TRUE(new_uploads().empty());

    stage->critical("fatal");
    wait_for_uploads();
    const auto uploads = new_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto lines = lines_of(uploads[0].body);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("debug detail"), std::string::npos);
    EXPECT_NE(lines[1].find("a warning"), std::string::npos);
    EXPECT_NE(lines[2].find("[critical] fatal"), std::string::npos);
}

TEST_F(AlphaSinkTest, TwoErrorsGiveTwoUploadsAndRepeatedAttachAddsNoSink) {
    auto authenticator = logged_in_authenticator();
    attach_alpha_sink(authenticator);
    attach_alpha_sink(authenticator);  // a second press of "Next"
    auto child = get_child_logger("Stage2", "alpha");  // made after attaching: shares the sink too
    spdlog::get("Stage2")->info("merging");
    child->error("first error");
    spdlog::get("Stage2")->error("second error");
    wait_for_uploads();

    auto uploads = new_uploads();
    ASSERT_EQ(uploads.size(), 2u);
    std::vector<std::vector<std::string>> bodies{lines_of(uploads[0].body), lines_of(uploads[1].body)};
    std::sort(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    ASSERT_EQ(bodies[0].size(), 2u);
    EXPECT_NE(bodies[0][0].find("merging"), std::string::npos);
    EXPECT_NE(bodies[0][1].find("[Stage2_alpha] [error] first error"), std::string::npos);
    ASSERT_EQ(bodies[1].size(), 1u);
    EXPECT_NE(bodies[1][0].find("second error"), std::string::npos);
}

TEST_F(AlphaSinkTest, NothingIsSentBeforeLoginAndDrainedLinesAreGone) {
    auto good = logged_in_authenticator();  // logs its own login lines before any sink exists
    IdentityServiceStub refusing;
    refusing.set_mode(IdentityServiceStub::Mode::refuse);
    auto s = settings();
    s.cognito_endpoint = refusing.endpoint();
    auto failed = std::make_shared<AnonAwsAuthenticator>("Refused Backend", s);
    failed->login(AnonAwsCredentials(), YAML::Node());
    ASSERT_TRUE(failed->wait_until_settled(10s));
    attach_alpha_sink(failed);

    auto engine = spdlog::get("Engine");
    engine->info("before login");
    engine->error("error while not logged in");
    wait_for_uploads();
    EXPECT_TRUE(new_uploads().empty());

    attach_alpha_sink(good);
    engine->error("error after login");
    wait_for_uploads();
    const auto uploads = new_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto lines = lines_of(uploads[0].body);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error after login"), std::string::npos);
}

TEST_F(AlphaSinkTest, AttachingWhileOtherThreadsLogIsSafe) {
    auto authenticator = logged_in_authenticator();
    // Attaching swaps the upload sink inside the loggers' shared distributor: their own sink
    // lists, which logging threads walk, never change.
    std::map<std::string, std::size_t> sink_counts;
    for (const char* name : {"Stage1", "Stage2", "Stage3"}) sink_counts[name] = spdlog::get(name)->sinks().size();
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (const char* name : {"Stage1", "Stage2", "Stage3"}) {
        loggers.emplace_back([&stop, name] {
            auto logger = spdlog::get(name);
            for (int i = 0; !stop; ++i) logger->debug("busy {}", i);
        });
    }
    for (int i = 0; i < 50; ++i) attach_alpha_sink(authenticator);
    stop = true;
    for (auto& thread : loggers) thread.join();
    for (const char* name : {"Stage1", "Stage2", "Stage3"}) {
        EXPECT_EQ(spdlog::get(name)->sinks().size(), sink_counts[name]) << name;
    }
    spdlog::get("Stage1")->error("after the storm");
    wait_for_uploads();
    const auto uploads = new_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto lines = lines_of(uploads[0].body);
    EXPECT_LE(lines.size(), 100u);
    EXPECT_NE(lines.back().find("after the storm"), std::string::npos);
}

// A deadlock shows as a hang: give up on the whole program rather than wait for the
// test runner's time-out.
template <class Work>
void finishes_within(std::chrono::seconds limit, Work work, const char* what) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish: the logging locks deadlocked";
        std::_Exit(1);
    }
    done.get();
}

TEST_F(AlphaSinkTest, ReplacingAnAuthenticatorThatOnlyTheSinkStillHoldsDoesNotHang) {
    // A failed login step has been dropped: its authenticator lives on in the sink alone,
    // and its destructor logs through a named logger, and so through the sink.
    attach_alpha_sink(std::make_shared<AnonAwsAuthenticator>("Dropped Backend", settings()));
    auto replacement = logged_in_authenticator();
    finishes_within(10s, [&] { attach_alpha_sink(replacement); }, "attaching a new authenticator");

    spdlog::get("Engine")->error("after the retry");
    wait_for_uploads();
    const auto uploads = new_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(lines_of(uploads[0].body).back().find("after the retry"), std::string::npos);
}

TEST_F(AlphaSinkTest, DroppingAQueuedUploadOfAReplacedAuthenticatorDoesNotHang) {
    std::mutex gate;
    std::atomic<int> held{0};
    test::LoopbackHttpStub slow_storage([&](const test::StubRequest&) {
        ++held;
        std::lock_guard pass(gate);
        return test::StubResponse{200, {}, ""};
    });
    std::unique_lock hold(gate);  // released before the stub goes, also on failure

    auto slow = settings();
    slow.s3_endpoint = slow_storage.endpoint();
    slow.request_timeout_ms = 20000;
    slow.max_attempts = 1;
    auto stuck = std::make_shared<AnonAwsAuthenticator>("Slow Backend", slow);
    stuck->login(AnonAwsCredentials(), YAML::Node());
    ASSERT_TRUE(stuck->wait_until_settled(10s));
    attach_alpha_sink(stuck);
    auto engine = spdlog::get("Engine");
    engine->error("held up");  // the upload worker now waits on the storage stub
    ASSERT_TRUE(test::wait_until([&] { return held.load() > 0; }));
    ASSERT_EQ(held.load(), 1);

    // An upload queued for an authenticator that is then replaced: the queued upload
    // becomes its last holder.
    attach_alpha_sink(std::make_shared<AnonAwsAuthenticator>("Replaced Backend", settings()));
    engine->error("queued for the replaced backend");
    attach_alpha_sink(logged_in_authenticator());

    // Errors overflow the queue and drop that upload while the sink's lock is held;
    // the replaced authenticator's destructor logs through the same sink.
    finishes_within(
        10s, [&] { for (int i = 0; i < 9; ++i) engine->error("overflow {}", i); }, "logging errors");
    EXPECT_GE(attached_alpha_sink()->uploader().dropped(), 1u);
    hold.unlock();
    wait_for_uploads();
}

TEST_F(AlphaSinkTest, DetachingAtExitCutsAnUploadInFlightShortAfterTheGrace) {
    std::atomic<int> received{0};
    test::LoopbackHttpStub silent_storage([&](const test::StubRequest&) {
        ++received;
        return test::StubResponse{200, {}, "", true};
    });
    auto slow = settings();
    slow.s3_endpoint = silent_storage.endpoint();
    slow.request_timeout_ms = 30000;
    auto authenticator = std::make_shared<AnonAwsAuthenticator>("Silent Backend", slow);
    authenticator->login(AnonAwsCredentials(), YAML::Node());
    ASSERT_TRUE(authenticator->wait_until_settled(10s));
    attach_alpha_sink(authenticator);
    spdlog::get("Engine")->error("never answered");
    ASSERT_TRUE(test::wait_until([&] { return received.load() > 0; }));
    ASSERT_EQ(received.load(), 1);

    const auto start = std::chrono::steady_clock::now();
    detach_alpha_sink(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(attached_alpha_sink(), nullptr);
}

TEST(AttachAlphaSink, MissingListedLoggerIsReported) {
    test::register_test_loggers();
    auto saved = spdlog::get("Stage3Writer");
    spdlog::drop("Stage3Writer");
    auto authenticator = std::make_shared<AnonAwsAuthenticator>("Missing Backend");
    try {
        attach_alpha_sink(authenticator);
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Logger Stage3Writer not found");
    }
    EXPECT_EQ(attached_alpha_sink(), nullptr);
    spdlog::register_logger(saved);
}

TEST(LogUploader, KeepsABoundedQueueOnOneWorker) {
    test::register_test_loggers();
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<int> taken{0};
    std::atomic<int> sent{0};
    LogUploader uploader(
        [&](const std::string&, AnonAwsAuthenticator&) {
            ++taken;
            std::lock_guard pass(gate);
            ++sent;
        },
        2);
    auto authenticator = std::make_shared<AnonAwsAuthenticator>("Queue Backend");
    for (int i = 0; i < 6; ++i) {
        uploader.enqueue("text", authenticator);
        // The first one is taken and blocks, so the queue holds the next two.
        if (i == 0) {
            EXPECT_TRUE(test::wait_until([&] { return taken.load() == 1; }));
        }
    }
    EXPECT_EQ(uploader.dropped(), 3u);
    hold.unlock();
    ASSERT_TRUE(uploader.wait_until_idle(5s));
    EXPECT_EQ(sent.load(), 3);
    uploader.shutdown();
    uploader.enqueue("late", authenticator);
    EXPECT_EQ(uploader.dropped(), 4u);
}

TEST(LogUploadKey, FollowsTheAgreedPattern) {
    std::tm utc{};
    utc.tm_year = 2025 - 1900;
    utc.tm_mon = 7;
    utc.tm_mday = 19;
    utc.tm_hour = 14;
    utc.tm_min = 15;
    utc.tm_sec = 2;
    EXPECT_EQ(log_upload_key(utc, "0f2c3a44-5b6d-4e7f-8a9b-0c1d2e3f4a5b"),
              "logs/telmora/2.1.1/20250819_141502-0f2c3a44-5b6d-4e7f-8a9b-0c1d2e3f4a5b.txt");
}

}  // namespace
}  // namespace telmora
