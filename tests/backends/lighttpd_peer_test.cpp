// Requests against the lighttpd test server: trust by CA file, refused hosts,
// byte ranges in the access log, the body cap and pooled connections.

#include "tests/support/lighttpd_peer.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/cloud/http_client.h"
#include "common/cloud/http_connection_pool.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

using cloud::HttpRequest;
using cloud::HttpTransferOptions;

class LighttpdPeerTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running, so the tests can
    // use peer_ without a null check. The 16-byte file is written before the server starts on that
    // folder.
    void SetUp() override {
        if (!test::LighttpdPeer::available()) GTEST_SKIP() << "lighttpd with mod-openssl is not installed";
        test::write_file_text(root_ / "data.bin", "0123456789abcdef");
        peer_ = std::make_unique<test::LighttpdPeer>(root_.path());
    }

    static HttpRequest get(const std::string& endpoint, const std::string& path, const std::string& range = {}) {
        HttpRequest request;
        request.endpoint = endpoint;
        request.path = path;
        if (!range.empty()) request.set_header("range", range);
        return request;
    }

    // Members are destroyed in reverse order, so the server object goes before the folder it
    // serves.
    test::TempDir root_;
    std::unique_ptr<test::LighttpdPeer> peer_;
};

TEST_F(LighttpdPeerTest, TrustAndLimits) {
    enum class Server { plain, tls, wrong_host };
    struct Case {
        const char* name;
        Server server;
        bool with_ca;
        std::size_t max_body;
        const char* range;
        long status;           // 0: the exchange fails
        const char* body;      // expected body, or the error code on failure
    };
    // A max_body of 0 sets no cap: the first case gets all 16 bytes with it. The cap itself is
    // inclusive, so 16 lets the 16-byte file through and 15 fails it.
    const Case cases[] = {
        {"plain", Server::plain, false, 0, "", 200, "0123456789abcdef"},
        {"tls with the test CA", Server::tls, true, 0, "", 200, "0123456789abcdef"},
        {"tls without the test CA", Server::tls, false, 0, "", 0, "Transport"},
        {"certificate of another host", Server::wrong_host, true, 0, "", 0, "Transport"},
        {"range", Server::tls, true, 0, "bytes=2-5", 206, "2345"},
        {"body at the cap", Server::plain, false, 16, "", 200, "0123456789abcdef"},
        {"body over the cap", Server::plain, false, 15, "", 0, "BodyTooLarge"},
    };
    // One pool serves all cases. The case without the CA follows the one with it on the same URL,
    // so it also shows that a connection or session made under another trust setting is not
    // borrowed.
    auto pool = std::make_shared<cloud::HttpConnectionPool>();
    for (const Case& c : cases) {
        const std::string endpoint = c.server == Server::plain ? peer_->http_url()
                                     : c.server == Server::tls ? peer_->https_url()
                                                               : peer_->wrong_host_url();
        HttpTransferOptions options;
        if (c.with_ca) options.ca_file = peer_->ca_file().string();
        options.max_body = c.max_body;
        options.pool = pool;
        // Twice: the second request runs over the pooled connection or TLS session.
        for (int round = 0; round < 2; ++round) {
            const auto outcome = cloud::send_http(get(endpoint, "/data.bin", c.range), {}, nullptr, options);
            if (c.status == 0) {
                ASSERT_FALSE(outcome.ok()) << c.name;
                EXPECT_EQ(outcome.error().code, c.body) << c.name << ": " << outcome.error().describe();
            } else {
                ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().describe();
                EXPECT_EQ(outcome.value().status, c.status) << c.name;
                EXPECT_EQ(outcome.value().body, c.body) << c.name;
            }
        }
    }
    // This has to come after the last request, as it stops the server.
    const std::string log = peer_->stop_and_read_access_log();
    // The status is followed by the body size and the range header, which is logged as "-" when
    // none was sent.
    EXPECT_NE(log.find("GET /data.bin HTTP/1.1 200 16 \"-\""), std::string::npos) << log;
    // A byte range includes both ends, so 2-5 is 5 - 2 + 1 = 4 bytes. The TLS request is also
    // expected to have run over HTTP/2, unlike the plain one.
    EXPECT_NE(log.find("/data.bin HTTP/2.0 206 4 \"bytes=2-5\""), std::string::npos) << log;
}

TEST_F(LighttpdPeerTest, ListsTheFolder) {
    // The body is a listing made by the server, which has to name the file that SetUp wrote.
    const auto outcome = cloud::send_http(get(peer_->http_url(), "/"), {});
    ASSERT_TRUE(outcome.ok()) << outcome.error().describe();
    EXPECT_EQ(outcome.value().status, 200);
    EXPECT_NE(outcome.value().body.find("data.bin"), std::string::npos);
}

}  // namespace
}  // namespace telmora
