// Whole download-only jobs through Engine::start on a local web server: completion,
// a second start, stops and resumes, low disk space, destruction mid-transfer,
// refused starts, and the names of states, steps and stop reasons.

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/storage/hashing.h"
#include "server/engine/engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NginxPeer;

// Runs complete download-only jobs against a local nginx and watches them from outside through the
// engine's state, its files and its threads. The fixture starts the server and a config scope;
// files() then places two raw files on the server and returns the selection that describes them. A
// test passes it to Engine::start, waits until is_running() turns false and only then checks the
// outcome. Tests that must catch a job in the middle use the /slow location with larger files. Job
// fields are read under state_mutex.
constexpr const char* kFirst = "blc07_guppi_60000_43200_TEST_0001.0000.raw";
constexpr const char* kSecond = "blc07_guppi_60000_43200_TEST_0001.0001.raw";

// Linux lists one entry per live thread of the process in this folder, so counting the entries
// gives the number of threads, the caller included.
std::size_t thread_count() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

class EngineJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // GTEST_SKIP returns from SetUp and the test body does not run, so nothing touches the
        // nginx_ and config_ pointers that stay null.
        if (!NginxPeer::available()) GTEST_SKIP() << "nginx is not installed (scripts/install_deps.sh installs it)";
        nginx_ = std::make_unique<NginxPeer>("200k");
        config_ = std::make_unique<test::EngineConfigScope>();
    }

    // Both files get the same size, so the default makes a job of 200000 bytes in total. Each call
    // writes the served files and builds new descriptions, which gives a test a fresh selection
    // after it has altered an earlier one.
    ODAFileSet files(const std::string& location, std::size_t size = 100000) {
        return ODAFileSet{test::served_raw_file(nginx_->www(), kFirst, size, nginx_->http_url() + location, 1),
                          test::served_raw_file(nginx_->www(), kSecond, size, nginx_->http_url() + location, 2)};
    }

    static JobParams download_only() {
        JobParams options;
        options.download_only = true;
        return options;
    }

    // Waits for the job to end for whatever reason, whether completion, a stop or an error;
    // callers check the state afterwards. The result is false if the job is still running when the
    // wait gives up.
    static bool ended(Engine& engine) {
        return static_cast<bool>(test::wait_until([&] { return !engine.is_running(); }));
    }

    std::unique_ptr<NginxPeer> nginx_;
    // Engines are locals of the test bodies, so they are gone before the fixture drops the config
    // scope and, after it, the server.
    std::unique_ptr<test::EngineConfigScope> config_;
};

TEST_F(EngineJobTest, DownloadOnlyJobCompletes) {
    const auto selection = files("/files");
    Engine engine(nullptr);
    ASSERT_TRUE(engine.start(selection, download_only()));
    ASSERT_TRUE(ended(engine));
    EXPECT_EQ(engine.current_state(), EngineState::COMPLETED);
    EXPECT_EQ(engine.current_stage(), EngineStage::DOWNLOAD);
    EXPECT_EQ(engine.stage_state(EngineStage::DOWNLOAD), EngineState::COMPLETED);
    // A later stage has to stay untouched: this is what shows that download_only ended the job
    // after the first stage.
    EXPECT_EQ(engine.stage_state(EngineStage::ONE), EngineState::IDLE);
    for (const auto& f : selection)
        EXPECT_EQ(md5_file_hex((config_->downloads() / f->file_name()).string()), f->md5_sum);
    EXPECT_EQ(engine.progress_download.bytes_done, 200000u);
    // Taken only after the job has ended, and held to the end of the test for all the job fields
    // read below.
    std::lock_guard lock(engine.state_mutex);
    EXPECT_EQ(engine.job.collection_id, engine.basename);
    EXPECT_EQ(engine.job.metadata->basename, engine.job.collection_id);
    EXPECT_EQ(engine.job.metadata->version, "2.1.1");
    EXPECT_EQ(engine.job.metadata->provider, Provider::UNKNOWN);
    // 3 MHz at 10 Hz: the quotient 300000 gives 2^19.
    EXPECT_EQ(engine.job.metadata->nfft, 524288u);
    // Half of the transform length: 524288 / 2 = 262144.
    EXPECT_EQ(engine.job.metadata->overlap, 262144u);
    EXPECT_EQ(engine.job.metadata->iqFiles.size(), 2u);
    EXPECT_EQ(engine.job.metadata->iqFiles[0].filename, kFirst);
}

TEST_F(EngineJobTest, SecondStartWhileRunningIsRefused) {
    // The larger size on the slow location keeps the first job busy until the second start
    // arrives; a finished job would not refuse it.
    const auto selection = files("/slow", 400000);
    Engine engine(nullptr);
    ASSERT_TRUE(engine.start(selection, download_only()));
    std::string uuid;
    {
        std::lock_guard lock(engine.state_mutex);
        uuid = engine.job.uuid;
    }
    // A start during a running job returns false and does not throw. The unchanged uuid below
    // shows that the refused call left the running job's data alone.
    EXPECT_FALSE(engine.start(selection, download_only()));
    {
        std::lock_guard lock(engine.state_mutex);
        EXPECT_EQ(engine.job.uuid, uuid);
    }
    // Ends the job early, so the test need not wait for the rest of the slow transfer.
    engine.request_stop(StopReason::USER_REQUEST);
    ASSERT_TRUE(ended(engine));
}

TEST_F(EngineJobTest, StoppedJobKeepsThePartialAndTheNextStartResumes) {
    const auto selection = files("/slow", 600000);
    Engine engine(nullptr);
    ASSERT_TRUE(engine.start(selection, download_only()));
    const auto partial = config_->downloads() / (std::string(kFirst) + ".partial");
    // The exists() check comes first because file_size() throws for a missing path. Waiting for
    // more than 100000 of 600000 bytes stops the job well inside the first file.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 100000; }));
    engine.request_stop(StopReason::USER_REQUEST);
    ASSERT_TRUE(ended(engine));
    EXPECT_EQ(engine.current_state(), EngineState::STOPPED);
    ASSERT_TRUE(fs::exists(partial));
    // Read after the job has ended, when the partial no longer grows; the resumed request has to
    // begin at exactly this offset.
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 600000u);

    ASSERT_TRUE(engine.start(selection, download_only()));
    // The rest of both files comes over the slow location, so this wait gets a longer limit of its
    // own instead of using ended().
    ASSERT_TRUE(test::wait_until([&] { return !engine.is_running(); }, 30s));
    EXPECT_EQ(engine.current_state(), EngineState::COMPLETED);
    for (const auto& f : selection) EXPECT_EQ(md5_file_hex((config_->downloads() / f->file_name()).string()), f->md5_sum);
    bool resumed = false;
    for (const auto& r : nginx_->requests(3))
        resumed = resumed || (r.range == fmt::format("bytes={}-", kept) && r.status == 206);
    EXPECT_TRUE(resumed);
}

TEST_F(EngineJobTest, LowDiskSpaceEndsTheJob) {
    // A billion gigabytes is more than any disk has free, so the limit is broken on every machine.
    // The start is still accepted and the job ends by itself, without a stop request.
    Config::update([](ConfigStruct& record) { record.server.engine.min_disk_space_GB = 1e9f; });
    const auto selection = files("/slow", 600000);
    Engine engine(nullptr);
    ASSERT_TRUE(engine.start(selection, download_only()));
    ASSERT_TRUE(ended(engine));
    EXPECT_EQ(engine.current_state(), EngineState::LOW_DISK_SPACE);
    EXPECT_EQ(engine.current_stop_reason(), StopReason::LOW_DISK_SPACE);
}

TEST_F(EngineJobTest, DestroyingMidTransferJoinsEveryThread) {
    const auto selection = files("/slow", 600000);
    // Counted once the server and the config are up but before the engine exists, so the
    // difference is the engine's own threads.
    const auto before = thread_count();
    auto engine = std::make_unique<Engine>(nullptr);
    ASSERT_TRUE(engine->start(selection, download_only()));
    const auto partial = config_->downloads() / (std::string(kFirst) + ".partial");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));
    EXPECT_GE(thread_count(), before + 3);  // job, monitor, heartbeat
    // The destructor has to stop the transfer and join its threads before it returns. The count is
    // compared right after it, so a thread that was merely detached would still be seen.
    engine.reset();
    EXPECT_EQ(thread_count(), before);
}

// One refused start. Either function may be empty, and error_part is a piece of the expected
// message that names the offending value.
struct BadStartCase {
    const char* name;
    std::function<void(ODAFileSet&, JobParams&)> change;
    std::function<void(ConfigStruct&)> config;
    const char* error_part;
};

class EngineJobBadStart : public EngineJobTest, public ::testing::WithParamInterface<BadStartCase> {};

TEST_P(EngineJobBadStart, ThrowsNamingTheValueAndCanStartAgain) {
    const auto& c = GetParam();
    auto selection = files("/files");
    auto options = download_only();
    // A null entry in the table becomes an empty std::function, and calling one throws, hence the
    // two checks.
    if (c.change) c.change(selection, options);
    if (c.config) Config::update(c.config);
    Engine engine(nullptr);
    try {
        engine.start(selection, options);
        FAIL() << "start accepted the job";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
    EXPECT_FALSE(engine.is_running());

    // The backend case is the only one that changes the config, so this clears the way for the
    // second start. The other cases spoil only the selection or the options, which are built anew
    // below.
    Config::update([](ConfigStruct& record) { record.server.current_local_backend = 0; });
    ASSERT_TRUE(engine.start(files("/files"), download_only()));
    ASSERT_TRUE(ended(engine));
    EXPECT_EQ(engine.current_state(), EngineState::COMPLETED);
}

// The set's elements are pointers, so a file can be altered in place although the set itself hands
// out constant elements.
void first_tbin(ODAFileSet& s, double tbin) { (*s.begin())->tbin = tbin; }

// NaN needs its own case because every ordered comparison with it is false, so a test such as tbin
// <= 0 lets it through. For fft_too_long, 3 MHz / 0.01 Hz is about 300 million, far above
// 16777216, which is 2^24. The last function turns each name into a test name, so names must be
// unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineJobBadStart,
    ::testing::Values(
        BadStartCase{"empty_selection", [](ODAFileSet& s, JobParams&) { s.clear(); }, nullptr, "without raw files"},
        BadStartCase{"backend_index_outside", nullptr,
                     [](ConfigStruct& r) { r.server.current_local_backend = 5; }, "local backend 5"},
        BadStartCase{"zero_tbin", [](ODAFileSet& s, JobParams&) { first_tbin(s, 0.0); }, nullptr, "tbin 0"},
        BadStartCase{"nan_tbin",
                     [](ODAFileSet& s, JobParams&) { first_tbin(s, std::numeric_limits<double>::quiet_NaN()); },
                     nullptr, "tbin nan"},
        BadStartCase{"negative_bin_size", [](ODAFileSet&, JobParams& o) { o.desired_bin_size = -1.0f; }, nullptr,
                     "bin size -1"},
        BadStartCase{"infinite_bin_size",
                     [](ODAFileSet&, JobParams& o) { o.desired_bin_size = std::numeric_limits<float>::infinity(); },
                     nullptr, "bin size inf"},
        BadStartCase{"fft_too_long", [](ODAFileSet&, JobParams& o) { o.desired_bin_size = 0.01f; }, nullptr,
                     "longer than 16777216"},
        BadStartCase{"inconsistent_sample_rate",
                     [](ODAFileSet& s, JobParams&) { (*s.rbegin())->tbin = 1.0 / 2.9e6; }, nullptr,
                     "Sample rate is inconsistent!"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- names

TEST(EngineJobNames, EveryValueHasItsTextAndOthersAreUnknown) {
    // Pins the numbers as well as the texts, so reordering an enum fails here. Unknown states and
    // stages append the value to "UNKNOWN-", which is why -1 gives two dashes.
    const std::vector<std::pair<int, const char*>> states{
        {0, "NOT_STARTED"}, {1, "IDLE"}, {2, "RUNNING"}, {3, "FAILED"}, {4, "STOPPED"}, {5, "COMPLETED"},
        {6, "PREVENT_VUV_DOWNLOADS"}, {7, "THROTTLE_VUV_DOWNLOADS"}, {8, "LOW_DISK_SPACE"}, {9, "UNKNOWN-9"},
        {-1, "UNKNOWN--1"}};
    for (const auto& [value, name] : states) EXPECT_EQ(state_name(static_cast<EngineState>(value)), name);
    const std::vector<std::pair<int, const char*>> stages{
        {0, "DOWNLOAD"}, {1, "VERIFY_MD5"}, {2, "PREP"}, {3, "ONE"}, {4, "TWO"}, {5, "THREE"}, {6, "FINALIZE"},
        {7, "UNKNOWN-7"}};
    for (const auto& [value, name] : stages) EXPECT_EQ(stage_name(static_cast<EngineStage>(value)), name);
    // Stop reasons differ from the two tables above: an unknown value gives plain "UNKNOWN"
    // without its number.
    const std::vector<std::pair<unsigned, const char*>> reasons{
        {0, "CONTINUE"}, {1, "LOW_DISK_SPACE"}, {2, "USER_REQUEST"}, {3, "ENGINE_DESTRUCT"},
        {4, "PREVENT_SWITCH"}, {5, "THROTTLE_SWITCH"}, {6, "UNKNOWN"}};
    for (const auto& [value, name] : reasons) EXPECT_EQ(stop_reason_name(static_cast<StopReason>(value)), name);
}

}  // namespace
}  // namespace telmora
