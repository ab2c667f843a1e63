// The explorer's start-up pass: the public-backend login request and its wait, local and
// HTTP backends listed one after another, the enable flags it publishes, and a pass that
// runs while the user edits the configuration.

#include "client/frontend/backend_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/backends/aws_backend_client.h"
#include "client/backends/tel_backend.h"
#include "client/frontend/md5_hex.h"
#include "common/config.h"
#include "common/cloud/aws_login.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/lighttpd_peer.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/public_backend_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs BackendStartup against a backend map, a login slot and a configuration share that the
// fixture owns. start() leaves its pass running in the background while the test polls for
// progress. A pass with hash checks asks for a login and waits until set_tel_backend supplies one;
// a pass without them goes on to listing. Results are read from the map, keyed by the MD5 of a
// local backend's name or an HTTP backend's host and port, from the Client log and from the
// published configuration. The map is shared with the running pass, so tests lock its mutex around
// each look.
std::size_t count_of(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
    return 1;  // privileged and unused on test machines: connections are refused at once
}

LocalBackendConfig local_entry(const std::string& name, const fs::path& directory, bool check_hashes) {
    LocalBackendConfig entry;
    entry.name = name;
    entry.data_directory = directory.string();
    entry.check_data_hash = check_hashes;
    // Makes the folders up front, so an entry for which no collection was written, such as "b"
    // below, can still be listed.
    entry.create_directories();
    return entry;
}

HttpBackendConfig http_entry(int port) {
    return HttpBackendConfig(false, "127.0.0.1", port, "", false, 2000);
}

class StartupTest : public testing::Test {
protected:
    void SetUp() override { test::register_test_loggers(); }
    void TearDown() override {
        // The startup object goes first because it was built from the map and the login slot. The
        // shared public backend is released after it, so one set by this test does not satisfy the
        // login wait of the next.
        startup_.reset();
        release_tel_backend();
    }

    // Both lists are replaced, so leaving out the second argument also clears the HTTP backends.
    void configure(std::vector<LocalBackendConfig> locals, std::vector<HttpBackendConfig> https = {}) {
        share_.configure([&](ConfigStruct& config) {
            config.server.local_backends = std::move(locals);
            config.server.http_backends = std::move(https);
        });
    }

    BackendStartup& startup() {
        // Built on first use, which lets a test write its configuration and fill the map
        // beforehand. Later calls return the same object.
        if (!startup_) startup_ = std::make_unique<BackendStartup>(backends_, login_, nullptr);
        return *startup_;
    }

    bool holds(const std::string& name) {
        // Takes the mutex itself, so tests call holds() before they lock the map for their own
        // checks; locking twice on one thread could deadlock.
        std::lock_guard lock(backends_.mutex);
        return backends_.clients.count(md5_hex(name)) > 0;
    }

    test::TestShare share_;
    test::TempDir data_;
    BackendMap backends_;
    LoginSlot login_;
    // Declared last and so destroyed first, before the map and slot it was built from.
    std::unique_ptr<BackendStartup> startup_;
};

TEST(Md5Hex, KnownDigests) {
    struct Case {
        const char* text;
        const char* digest;
    };
    // These digests serve as map keys, so a change in letter case or length would make lookups
    // miss.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"Telmora Public", "10f2d846ac6326a009c53103e86bbebf"},
    };
    for (const Case& c : cases) EXPECT_EQ(md5_hex(c.text), c.digest) << c.text;
}

TEST_F(StartupTest, WithoutHashChecksNoLoginIsAskedAndEveryBackendIsListed) {
    // Only "a" receives a collection; "b" must still enter the map, as an empty backend is no
    // failure.
    test::write_finalized_collection(data_ / "a" / "public", 1, false);
    configure({local_entry("a", data_ / "a", false), local_entry("b", data_ / "b", false)});
    test::ScopedLogCapture log("Client");
    startup().start();
    ASSERT_TRUE(test::wait_until([&] { return !startup().starting_up(); }));
    EXPECT_FALSE(startup().login_requested());
    EXPECT_EQ(count_of(log.text(), "IMPLEMENT_ME: trigger_tel_backend_if_need_check_hash HTTP backend"), 1u);
    EXPECT_TRUE(holds("a"));
    EXPECT_TRUE(holds("b"));
    EXPECT_EQ(startup().status(), "Initializing backends complete");
    std::lock_guard lock(backends_.mutex);
    EXPECT_EQ(backends_.clients.at(md5_hex("a"))->get_collections().size(), 1u);
}

TEST_F(StartupTest, HashChecksWaitForThePublicLoginThenList) {
    const auto made = test::write_finalized_collection(data_ / "checked" / "public", 2, false);
    configure({local_entry("checked", data_ / "checked", true)});
    test::PublicBackendPeers peers;
    // The peers learn the collection's hash before the login is supplied, so the check that
    // follows has a central record to compare with.
    peers.record_central_hash(made.uuid, made.basename, made.tmc_hash);
    startup().start();
    ASSERT_TRUE(test::wait_until([&] { return startup().login_requested(); }));
    // A second look is taken after a step of the wait: the pass waits, listing nothing.
    ASSERT_TRUE(test::wait_until([&] { return startup().login_wait_looks() >= 2; }));
    EXPECT_TRUE(startup().starting_up());
    EXPECT_FALSE(holds("checked"));

    // Supplying the backend ends the wait; until here the pass had created nothing.
    set_tel_backend(std::make_shared<AwsBackendClient>(peers.login()));
    ASSERT_TRUE(test::wait_until([&] { return !startup().starting_up(); }));
    ASSERT_TRUE(holds("checked"));
    std::lock_guard lock(backends_.mutex);
    // Finding the collection by name shows that it was kept by the listing with hash checks on.
    EXPECT_EQ(backends_.clients.at(md5_hex("checked"))->get_collections().count(made.basename), 1u);
}

TEST_F(StartupTest, ClosingDuringTheWaitCreatesNoBackend) {
    configure({local_entry("checked", data_ / "checked", true)});
    test::ScopedLogCapture log("Client");
    startup().start();
    ASSERT_TRUE(test::wait_until([&] { return startup().login_requested(); }));
    const auto closed_at = std::chrono::steady_clock::now();
    startup().request_close();
    // No login ever arrives in this test, so request_close() must come before join() for the pass
    // to end. The one-second limit shows that closing cuts the wait short.
    startup().join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s);
    EXPECT_TRUE(log.contains("Window closed, not waiting for tel backend init"));
    EXPECT_TRUE(log.contains("Window closed, not initializing backends"));
    // A closed pass never reports completion, so starting_up() stays true. Polling for it to turn
    // false would time out here, which is why the test joins instead.
    EXPECT_TRUE(startup().starting_up());
    std::lock_guard lock(backends_.mutex);
    EXPECT_TRUE(backends_.clients.empty());
}

TEST_F(StartupTest, BackendAlreadyInTheMapIsSkipped) {
    configure({local_entry("kept", data_ / "kept", false)}, {http_entry(closed_port())});
    auto by_hand = std::make_shared<test::MockBackendClient>();
    auto by_hand_http = std::make_shared<test::MockBackendClient>();
    {
        std::lock_guard lock(backends_.mutex);
        backends_.clients[md5_hex("kept")] = by_hand;
        // HTTP backends are keyed by host and port, not by a name, so the entry made by hand needs
        // that key to be recognised.
        backends_.clients[md5_hex(Config::config_struct()->server.http_backends[0].host_port)] = by_hand_http;
    }
    test::ScopedLogCapture log("Client");
    startup().start();
    ASSERT_TRUE(test::wait_until([&] { return !startup().starting_up(); }));
    EXPECT_TRUE(log.contains("Local backend kept already initialized"));
    EXPECT_TRUE(log.contains("HTTP backend 127.0.0.1:1 already initialized"));
    std::lock_guard lock(backends_.mutex);
    // Compares pointers: a new backend under the same key would pass a lookup but not this.
    EXPECT_EQ(backends_.clients.at(md5_hex("kept")), by_hand);
}

TEST_F(StartupTest, UnreachableHttpBackendIsDisabledInMemoryOnly) {
    configure({}, {http_entry(closed_port())});
    const std::string host_port = Config::config_struct()->server.http_backends[0].host_port;
    startup().start();
    ASSERT_TRUE(test::wait_until([&] { return !startup().starting_up(); }));
    EXPECT_FALSE(holds(host_port));
    // The configuration is fetched again, as the flag is looked for in what the pass published,
    // not in a copy taken before it ran.
    EXPECT_FALSE(Config::config_struct()->server.http_backends[0].enable);
    // Published without a write: the file keeps the entry enabled until the next write.
    const YAML::Node file = YAML::LoadFile(Config::config_file_path().string());
    EXPECT_TRUE(file["server"]["http_backends"][0]["enable"].as<bool>());
}

TEST_F(StartupTest, OpenLoginDialogMeansNoLoginRequest) {
    configure({local_entry("checked", data_ / "checked", false)});
    share_.configure([](ConfigStruct& config) { config.server.local_backends[0].check_data_hash = true; });
    // An occupied slot stands for a login dialog already on screen, and no second request may be
    // raised beside it.
    login_.set(std::make_shared<AwsLogin>());
    test::ScopedLogCapture log("Client");
    // Called directly, without a pass, so that the answer can be checked: false while the slot is
    // occupied, true once it is emptied.
    EXPECT_FALSE(startup().trigger_tel_backend_if_need_check_hash(*Config::config_struct()));
    EXPECT_FALSE(startup().login_requested());
    EXPECT_TRUE(log.contains("A login dialog is open"));
    login_.reset();
    EXPECT_TRUE(startup().trigger_tel_backend_if_need_check_hash(*Config::config_struct()));
    EXPECT_TRUE(startup().take_login_request());
}

TEST_F(StartupTest, RerunIsRefusedWhileAPassWaitsForTheLogin) {
    configure({local_entry("checked", data_ / "checked", true)});
    // rerun() also serves for the first pass. Nothing supplies a login here, so that pass stays in
    // its wait and the second call is certain to meet it.
    ASSERT_TRUE(startup().rerun());
    ASSERT_TRUE(test::wait_until([&] { return startup().login_requested(); }));
    EXPECT_TRUE(startup().pass_running());
    EXPECT_FALSE(startup().rerun());
    startup().request_close();
    // Waits on pass_running() because starting_up() remains true after a pass that was closed
    // early.
    ASSERT_TRUE(test::wait_until([&] { return !startup().pass_running(); }));
}

// The user edits the configuration and adds a backend by hand while a pass runs over
// three local and two HTTP backends. Built with ThreadSanitizer this runs clean.
TEST_F(StartupTest, RemoveBackendDuringStartup) {
    std::unique_ptr<test::LighttpdPeer> server;
    test::TempDir served;
    fs::create_directories(served.path());
    // Without lighttpd both HTTP entries point at the closed port, and the checks on a served
    // backend at the end are skipped.
    int served_port = closed_port();
    if (test::LighttpdPeer::available()) {
        server = std::make_unique<test::LighttpdPeer>(served.path());
        served_port = server->http_port();
    }
    for (const char* name : {"one", "two", "three"}) {
        test::write_finalized_collection(data_ / name / "public", 3, false);
    }
    configure({local_entry("one", data_ / "one", false), local_entry("two", data_ / "two", false),
               local_entry("three", data_ / "three", false)},
              {http_entry(served_port), http_entry(closed_port())});
    // Copied before the user thread starts, for the map lookup at the end.
    const std::string closed_host_port = Config::config_struct()->server.http_backends[1].host_port;

    // This first startup() call builds the object before the second thread exists, so the calls
    // made there only read the pointer.
    startup().start();
    std::thread user([&] {
        Config::update([](ConfigStruct& config) {
            std::erase_if(config.server.local_backends, [](auto& b) { return b.name == "three"; });
        });
        {
            std::lock_guard lock(backends_.mutex);
            // emplace under the mutex adds the entry while the pass may be inserting its own; the
            // pass must leave it in place.
            backends_.clients.emplace(md5_hex("by hand"), std::make_shared<test::MockBackendClient>());
        }
        // Removes and re-adds "two" for as long as the pass runs.
        do {
            // Removal and re-adding are two separate updates, so the pass can meet a configuration
            // with or without "two". The loop body runs at least once and ends with the entry
            // added, whatever the timing.
            Config::update([](ConfigStruct& config) {
                std::erase_if(config.server.local_backends, [](auto& b) { return b.name == "two"; });
            });
            Config::update([&](ConfigStruct& config) {
                LocalBackendConfig two;
                two.name = "two";
                two.data_directory = (data_ / "two").string();
                two.check_data_hash = false;
                config.server.local_backends.push_back(two);
            });
        } while (startup().starting_up());
    });
    // The thread leaves its loop only when the pass has finished, so the wait after the join is
    // met at once.
    user.join();
    ASSERT_TRUE(test::wait_until([&] { return !startup().starting_up(); }));

    const auto config = Config::config_struct();
    std::vector<std::string> names;
    for (const auto& entry : config->server.local_backends) names.push_back(entry.name);
    // The list goes from one, two, three to one, two, then alternates between one and one, two. A
    // pass that published flags from an old copy would bring "three" back.
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    // Whether "two" and "three" reached the map depends on when the pass looked, so neither is
    // checked.
    EXPECT_TRUE(holds("one"));
    EXPECT_TRUE(holds("by hand"));
    // The disabled flag has to survive the user's updates, just as those edits have to survive its
    // publishing.
    EXPECT_FALSE(config->server.http_backends[1].enable);
    EXPECT_FALSE(holds(closed_host_port));
    if (server) {
        EXPECT_TRUE(config->server.http_backends[0].enable);
        EXPECT_TRUE(holds(config->server.http_backends[0].host_port));
    }
}

}  // namespace
}  // namespace telmora
