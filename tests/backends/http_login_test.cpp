// The HTTP add-backend step: the URL of a backend, Next's checks and the record it
// builds, and the login that records the backend once per host and port.

#include "client/backends/http_login.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/backends/http_authenticator.h"
#include "client/backends/http_credentials.h"
#include "common/backend_url.h"
#include "tests/backends/dialog_config.h"

namespace telmora {
namespace {

// Every row goes through three routes that must agree: the overload taking a numeric port, the
// overload taking port text, and url() on a record. A port is left out only when it is the default
// of its own scheme, so 443 disappears under https but stays under http, and 80 does the reverse.
TEST(BackendUrl, DefaultPortsAreLeftOut) {
    struct Case {
        bool tls;
        std::int32_t port;
        const char* port_text;
        const char* expected;
    };
    const Case cases[] = {
        {true, 443, "443", "https://h.example"},
        {true, 8443, "8443", "https://h.example:8443"},
        {false, 80, "80", "http://h.example"},
        {false, 8080, "8080", "http://h.example:8080"},
        {true, 80, "80", "https://h.example:80"},
        {false, 443, "443", "http://h.example:443"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backend_url(c.tls, "h.example", c.port), c.expected) << c.port;
        EXPECT_EQ(backend_url(c.tls, "h.example", std::string(c.port_text)), c.expected) << c.port_text;
        const HttpBackendConfig record(c.tls, "h.example", c.port, "", true, 1000);
        EXPECT_EQ(record.url(), c.expected);
    }
    // Empty port text adds no suffix, not even a bare colon.
    EXPECT_EQ(backend_url(true, "h.example", std::string()), "https://h.example");
    EXPECT_EQ(backend_url(false, "h.example", std::string()), "http://h.example");
    // Only the exact default texts are dropped from a typed port.
    EXPECT_EQ(backend_url(false, "h.example", std::string("080")), "http://h.example:080");
}

// The form values are static and outlive each HttpLogin, so the fixture resets them on both sides
// of a test. Otherwise text typed in one test would show up in the next.
class HttpLoginTest : public test::DialogConfigTest {
protected:
    void SetUp() override {
        DialogConfigTest::SetUp();
        HttpLogin::values() = HttpLogin::Values{};
    }
    void TearDown() override {
        HttpLogin::values() = HttpLogin::Values{};
        DialogConfigTest::TearDown();
    }
};

// Writes through snprintf, which cuts text to the buffer size and always terminates it. The
// certificate path, hash flag, error text and timeout_ms keep their earlier values, so a test that
// depends on them has to set them itself.
void fill(HttpLogin::Values& v, int protocol, const char* host, const char* port, std::int32_t timeout_s = 30) {
    v.protocol = protocol;
    std::snprintf(v.host, sizeof v.host, "%s", host);
    std::snprintf(v.port, sizeof v.port, "%s", port);
    v.timeout_s = timeout_s;
}

TEST_F(HttpLoginTest, NextRefusesBadInputAndKeepsIt) {
    struct Case {
        int protocol;
        const char* host;
        const char* port;
        std::int32_t timeout_s;
        const char* expected;
    };
    // Each row spoils one field and keeps the others acceptable, which ties the message to that
    // field. "-80" counts as a number and so gets the range message, unlike "abc". "[::1" is
    // refused for its missing bracket; the closed form is accepted in the next test.
    const Case cases[] = {
        {0, "", "80", 30, "Must specify a host"},
        {0, "h", "abc", 30, "Port must be a number"},
        {0, "h", "0", 30, "Port must be between 1 and 65535"},
        {1, "h", "70000", 30, "Port must be between 1 and 65535"},
        {0, "h", "-80", 30, "Port must be between 1 and 65535"},
        {0, "http://h", "", 30, "Host must be a name or address only"},
        {0, "h/public", "", 30, "Host must be a name or address only"},
        {0, "h:8080", "", 30, "Host must be a name or address only"},
        {0, "user@h", "", 30, "Host must be a name or address only"},
        {0, "h x", "", 30, "Host must be a name or address only"},
        {0, " h", "", 30, "Host must be a name or address only"},
        {0, "[::1", "", 30, "Host must be a name or address only"},
        {0, "h", "", 0, "Timeout must be between 1 and 86400 seconds"},
        {0, "h", "", -5, "Timeout must be between 1 and 86400 seconds"},
        {0, "h", "", 86401, "Timeout must be between 1 and 86400 seconds"},
    };
    // Taken before the loop and compared after it, so a refused form that wrote anything to the
    // config would be noticed.
    const std::string before = config_text();
    for (const Case& c : cases) {
        fill(HttpLogin::values(), c.protocol, c.host, c.port, c.timeout_s);
        HttpLogin login;
        login.press_next();
        const auto& v = HttpLogin::values();
        EXPECT_STREQ(v.error, c.expected) << c.host << " " << c.port << " " << c.timeout_s;
        // The typed text has to survive a refusal so that the user can correct it instead of
        // entering it again.
        EXPECT_STREQ(v.host, c.host);
        EXPECT_STREQ(v.port, c.port);
        EXPECT_EQ(login.authenticator, nullptr);
    }
    EXPECT_EQ(config_text(), before);
}

TEST_F(HttpLoginTest, NextBuildsTheRecordAndResetsTheForm) {
    struct Case {
        int protocol;
        const char* host;
        const char* port;
        std::int32_t port_expected;
        const char* url;
    };
    // An empty port takes the default of the protocol, 443 for 1 and 80 for 0. Typed ports are
    // read leniently: leading space is skipped and trailing letters are ignored, so "80abc" gives
    // 80, which the URL then leaves out as the http default.
    const Case cases[] = {
        {1, "a.example", "", 443, "https://a.example"},
        {0, "b.example", "", 80, "http://b.example"},
        {0, "c.example", "8080", 8080, "http://c.example:8080"},
        {0, "d.example", "80abc", 80, "http://d.example"},
        {1, "127.0.0.1", " 8443", 8443, "https://127.0.0.1:8443"},
        {0, "[::1]", "81", 81, "http://[::1]:81"},
    };
    // The path is 9 + 200 + 4 = 213 characters and is expected back whole, so the form's buffer
    // needs at least 214 bytes.
    const std::string long_cacert = "/etc/ssl/" + std::string(200, 'c') + ".pem";
    std::size_t expected_entries = 0;
    for (const Case& c : cases) {
        // A reference to the shared values, so after press_next the same name shows the reset
        // form.
        auto& v = HttpLogin::values();
        fill(v, c.protocol, c.host, c.port, 12);
        std::snprintf(v.cacert, sizeof v.cacert, "%s", long_cacert.c_str());
        // Set away from its default so that one run shows both the flag reaching the record and
        // the reset turning it back on.
        v.check_data_hashes = false;
        HttpLogin login;
        login.press_next();
        // Stops the test here on a refusal, because the checks below dereference the
        // authenticator.
        ASSERT_NE(login.authenticator, nullptr) << v.error;
        ++expected_entries;

        const HttpBackendConfig record(login.config_node);
        EXPECT_TRUE(record.enable);
        EXPECT_EQ(record.port, c.port_expected);
        EXPECT_EQ(record.host, c.host);
        EXPECT_EQ(record.ssl.enable, c.protocol == 1);
        EXPECT_EQ(record.ssl.cacert, long_cacert);
        EXPECT_EQ(record.ssl.cert, "");
        EXPECT_EQ(record.ssl.key, "");
        EXPECT_FALSE(record.check_data_hash);
        // The form takes seconds and the record holds milliseconds: 12 becomes 12000.
        EXPECT_EQ(record.timeout_ms, 12000);
        EXPECT_EQ(record.url(), c.url);
        EXPECT_EQ(login.authenticator->name, record.host_port);
        EXPECT_EQ(login.authenticator->get_login_state(), LoginState::logged_in);

        // The next opening shows an empty form with hash checks on and 30 seconds.
        EXPECT_STREQ(v.host, "");
        EXPECT_STREQ(v.port, "");
        EXPECT_STREQ(v.cacert, "");
        EXPECT_STREQ(v.error, "");
        EXPECT_TRUE(v.check_data_hashes);
        EXPECT_EQ(v.timeout_s, 30);
        EXPECT_EQ(v.timeout_ms, 30000);
    }
    // Entries are expected in login order, so index 2 is the third row, c.example.
    const YAML::Node stored = config_file()["server"]["http_backends"];
    ASSERT_EQ(stored.size(), expected_entries);
    EXPECT_EQ(stored[2]["host"].as<std::string>(), "c.example");
    EXPECT_EQ(stored[2]["port"].as<int>(), 8080);
}

TEST_F(HttpLoginTest, SameHostAndPortIsStoredOnce) {
    // Three logins share one host and port: http, then https nested in the first pass, then https
    // again in the second pass. The protocol is not part of the identity, so one entry remains.
    for (int protocol : {0, 1}) {
        fill(HttpLogin::values(), protocol, "same.example", "8080");
        HttpLogin login;
        login.press_next();
        ASSERT_NE(login.authenticator, nullptr);
        if (protocol == 0) {
            const std::string after_first = config_text();
            // The modification time is compared as well as the text, since rewriting the file with
            // identical bytes would pass a text comparison alone.
            const auto mtime = std::filesystem::last_write_time(Config::config_file_path());
            fill(HttpLogin::values(), 1, "same.example", "8080");
            HttpLogin again;
            again.press_next();
            ASSERT_NE(again.authenticator, nullptr);  // the wizard still makes its client
            EXPECT_EQ(config_text(), after_first);
            EXPECT_EQ(std::filesystem::last_write_time(Config::config_file_path()), mtime);
        }
    }
    const YAML::Node stored = config_file()["server"]["http_backends"];
    ASSERT_EQ(stored.size(), 1u);
    // The first login wins: the entry keeps http although later logins asked for https.
    EXPECT_FALSE(stored[0]["ssl"]["enable"].as<bool>());
}

// Ports 9000 to 9007 make every record distinct, so none may be dropped as a duplicate. If two
// logins read the config and wrote it back without excluding each other, one entry would be lost
// and the count would fall below eight.
TEST_F(HttpLoginTest, ConcurrentLoginsAreBothKept) {
    const int kLogins = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kLogins; ++i) {
        // The index is captured by value because the loop changes it while threads are running.
        // Each thread calls login directly with its own record, which keeps the shared form values
        // out of the race.
        threads.emplace_back([i] {
            const HttpBackendConfig record(false, "parallel.example", 9000 + i, "", true, 30000);
            HttpAuthenticator authenticator(record.host_port);
            authenticator.login(HttpCredentials(), YAML::convert<HttpBackendConfig>::encode(record));
        });
    }
    // All writers must finish before the file is read, and destroying a thread that is still
    // joinable would terminate the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(config_file()["server"]["http_backends"].size(), static_cast<std::size_t>(kLogins));
}

// The fields checked at the end are first moved off their defaults, including a leftover error, so
// the reset is visible in each of them.
TEST_F(HttpLoginTest, CancelResetsTheForm) {
    auto& v = HttpLogin::values();
    fill(v, 1, "typed.example", "99", 77);
    v.check_data_hashes = false;
    std::snprintf(v.error, sizeof v.error, "%s", "Port must be a number");
    HttpLogin login;
    login.press_cancel();
    EXPECT_TRUE(login.canceled);
    EXPECT_EQ(login.authenticator, nullptr);
    EXPECT_STREQ(v.host, "");
    EXPECT_STREQ(v.port, "");
    EXPECT_STREQ(v.error, "");
    EXPECT_TRUE(v.check_data_hashes);
    EXPECT_EQ(v.timeout_s, 30);
}

// The state is logged_in before any login call and stays so after logout, so callers cannot use it
// to tell whether a login took place.
TEST_F(HttpLoginTest, CredentialsAndStateAreFixed) {
    const HttpCredentials credentials;
    EXPECT_EQ(credentials.username(), "n/a");
    EXPECT_EQ(credentials.detail(), "n/a");
    HttpAuthenticator authenticator("x:1");
    EXPECT_EQ(authenticator.get_login_state(), LoginState::logged_in);
    authenticator.logout();
    EXPECT_EQ(authenticator.get_login_state(), LoginState::logged_in);
}

}  // namespace
}  // namespace telmora
