// The job's progress item: its parameter map, and the items a download-only job
// writes to the local database peer (none without a login).

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "server/engine/engine.h"
#include "server/engine/job_progress_item.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

// Looks at the progress item from two sides: the map that job_params_item() builds from a
// JobParams without an engine, and the items that finished download-only jobs leave with the cloud
// peers. The parameter tests make their file records in memory and need no server. The job tests
// serve one small raw file from nginx, run an Engine on it until it stops and then read what the
// peers received. An engine logged in through the peers must leave one item per start, an engine
// with a null login none.
std::shared_ptr<OpenDataArchiveFile> file(const std::string& link, const std::string& md5, double start) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = "M31";
    f->downlink_link = link;
    f->md5_sum = md5;
    f->start_utc = start;
    return f;
}

// The expected numbers are texts because as_number() is compared as text, so the form counts too:
// a bin size of 10.0f has to come out as "10.000000", not "10".
struct ParamsCase {
    const char* name;
    float bin_size;
    std::uint64_t limit;
    const char* bin_text;
    const char* limit_text;
};

class ProgressItemParams : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ProgressItemParams, MapHoldsEveryOptionAndTheFilesInSetOrder) {
    const auto& c = GetParam();
    JobParams job;
    job.swap_iq = true;
    job.download_only = true;
    job.desired_bin_size = c.bin_size;
    job.limit_num_ffts = c.limit;
    job.uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    // The file with the later start is listed first on purpose. The set hands back a.raw (start
    // 10) before b.raw (start 20), so files[0] below must be a.raw.
    job.files = ODAFileSet{file("http://h/b.raw", "bb", 20), file("http://h/a.raw", "aa", 10)};
    const auto item = job_params_item(job);
    EXPECT_EQ(item.at("desired_bin_size")->as_number(), c.bin_text);
    EXPECT_EQ(item.at("limit_num_ffts")->as_number(), c.limit_text);
    EXPECT_TRUE(item.at("swap_iq")->as_bool());
    EXPECT_FALSE(item.at("inv_chan_order")->as_bool());
    EXPECT_FALSE(item.at("enable_iq")->as_bool());
    EXPECT_TRUE(item.at("download_only")->as_bool());
    EXPECT_FALSE(item.at("force_clean")->as_bool());
    EXPECT_EQ(item.at("uuid")->as_string(), job.uuid);
    const auto& files = item.at("files")->as_list();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->as_map().at("download_link")->as_string(), "http://h/a.raw");
    EXPECT_EQ(files[0]->as_map().at("md5_sum")->as_string(), "aa");
    EXPECT_EQ(files[1]->as_map().at("download_link")->as_string(), "http://h/b.raw");
    // The nine entries are exactly the keys looked up above, so an option added to the map fails
    // here until this test checks it as well.
    EXPECT_EQ(item.size(), 9u);
}

// The second limit is the largest 64-bit unsigned value. A detour through a double would round it
// up to 18446744073709551616, so this case shows that the integer keeps every digit.
INSTANTIATE_TEST_SUITE_P(Cases, ProgressItemParams,
                         ::testing::Values(ParamsCase{"defaults", 10.0f, 0, "10.000000", "0"},
                                           ParamsCase{"fine_bins_with_limit", 0.5f, 18446744073709551615ull,
                                                      "0.500000", "18446744073709551615"}),
                         [](const auto& info) { return std::string(info.param.name); });

class ProgressItemJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // The skip returns from SetUp() at once and gtest then leaves out the test body, so the
        // pointers below may stay null.
        if (!test::NginxPeer::available())
            GTEST_SKIP() << "nginx is not installed (scripts/install_deps.sh installs it)";
        nginx_ = std::make_unique<test::NginxPeer>();
        config_ = std::make_unique<test::EngineConfigScope>();
        peers_ = std::make_unique<test::CloudPeers>();
        // The file is written into nginx's folder and its link is built from nginx's address, so
        // the server has to exist before this line.
        selection_ = ODAFileSet{test::served_raw_file(nginx_->www(), "blc01_guppi_60000_1_X_0001.0000.raw", 5000,
                                                      nginx_->http_url() + "/files")};
        options_.download_only = true;
    }

    // True only means that the engine stopped within 20 seconds. A failed job stops too, so
    // callers check current_state() afterwards.
    static ::testing::AssertionResult ended(Engine& engine) {
        return test::wait_until([&] { return !engine.is_running(); }, 20s);
    }

    // Members are destroyed in reverse order, so the server declared first outlives the peers and
    // the configuration.
    std::unique_ptr<test::NginxPeer> nginx_;
    std::unique_ptr<test::EngineConfigScope> config_;
    std::unique_ptr<test::CloudPeers> peers_;
    ODAFileSet selection_;
    JobParams options_;
};

TEST_F(ProgressItemJobTest, EveryStartWritesItsOwnItemEndingInTheFinalState) {
    Engine engine(peers_->login());
    std::vector<std::string> uuids;
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(engine.start(selection_, options_));
        ASSERT_TRUE(ended(engine));
        ASSERT_EQ(engine.current_state(), EngineState::COMPLETED);
        // The uuid is read under the engine's state mutex and before the next start, because each
        // start gives the job a new one.
        std::lock_guard lock(engine.state_mutex);
        uuids.push_back(engine.job.uuid);
    }
    ASSERT_NE(uuids[0], uuids[1]);
    const auto items = peers_->progress_items();
    ASSERT_EQ(items.size(), 2u);
    // The order in which the peers return the items is not relied on; each item is matched to its
    // run by uuid.
    for (const auto& item : items) {
        const auto uuid = item.at("uuid")->as_string();
        EXPECT_TRUE(uuid == uuids[0] || uuid == uuids[1]) << uuid;
        EXPECT_EQ(item.at("state")->as_string(), "COMPLETED");
        // The second job finds the file present and ends on its MD5 check.
        const auto stage = item.at("stage")->as_string();
        EXPECT_EQ(stage, uuid == uuids[0] ? "DOWNLOAD" : "VERIFY_MD5");
        EXPECT_EQ(item.at("error_msg")->as_string(), "");
        // Numbers arrive as text, and std::stoll throws on text that is not a number, which also
        // fails the test. A duration of 0 is accepted for a very short run.
        EXPECT_GT(std::stoll(item.at("start_time")->as_number()), 1700000000);
        EXPECT_GE(std::stoll(item.at("duration")->as_number()), 0);
        EXPECT_EQ(item.at("job_params")->as_map().at("uuid")->as_string(), uuid);
        EXPECT_TRUE(item.at("job_params")->as_map().at("download_only")->as_bool());
    }
}

// The peers are running here as well, so the empty lists show that the engine sent nothing, not
// that nobody was listening.
TEST_F(ProgressItemJobTest, LocalOnlyJobWritesNoItem) {
    Engine engine(nullptr);
    ASSERT_TRUE(engine.start(selection_, options_));
    ASSERT_TRUE(ended(engine));
    EXPECT_EQ(engine.current_state(), EngineState::COMPLETED);
    EXPECT_TRUE(peers_->progress_items().empty());
    EXPECT_TRUE(peers_->throttle_messages().empty());
}

}  // namespace
}  // namespace telmora
