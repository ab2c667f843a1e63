// One job per preparation folder, with the real programs: a second run_job on a data
// directory whose job runs is refused at once, naming the first, and changes no file, while
// the first completes with the collection a lone run makes; a job killed with -9 leaves the
// folder free for a rerun that resumes it; bench_pipeline is refused on a folder a job holds.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/prep_folder_lock.h"
#include "tests/support/file_contents.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/public_collection.h"
#include "tests/support/raw_file_entry.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStem = "blc07_guppi_60000_43200_TEST_0001";
// A whole job on a loaded machine; the limit only keeps a hung program from hanging the test.
constexpr auto kJobLimit = 120s;

const std::string kRunJob = std::string(TELMORA_TEST_TOOLS_DIR) + "/run_job";
const std::string kBenchPipeline = std::string(TELMORA_BINARY_DIR) + "/bench/bench_pipeline";

std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.find_last_of('\n') + 1);
}

std::string busy_text(pid_t holder, const std::string& program, const fs::path& prep) {
    return fmt::format("Another job (process {}, {}) is using the preparation folder {}; wait for it to end or stop it",
                       holder, program, prep.string());
}

// Holds a child process still (SIGSTOP) until the owner goes.
class HeldStill {
public:
    explicit HeldStill(pid_t pid) : pid_(pid) {
        int status = 0;
        stopped_ = kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    ~HeldStill() { kill(pid_, SIGCONT); }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;
    bool stopped() const { return stopped_; }

private:
    pid_t pid_;
    bool stopped_ = false;
};

// run_job on two synthetic raw files served by nginx, with a share directory of its own.
class RunJobOnOneDataDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::NginxPeer::available()) GTEST_SKIP() << "nginx is not installed";
        if (!fs::exists(kRunJob)) GTEST_SKIP() << kRunJob << " is not built";
        nginx_ = std::make_unique<test::NginxPeer>("200k");
        test::SyntheticGuppi raw;
        raw.ntime = 4096;
        raw.blocks_per_file = 3;
        raw.noise_rms = 8.0;
        std::vector<std::shared_ptr<OpenDataArchiveFile>> entries;
        for (const auto& path : raw.write_files(nginx_->www(), kStem, 2))
            entries.push_back(test::raw_file_entry(path, nginx_->http_url() + "/files", "TEST-OBJECT"));
        test::write_oda_list_file(work_ / "list.fb", entries);
        fs::create_directories(work_ / "share");
    }

    // run_job on `data`, its output in <name>.txt.
    std::unique_ptr<test::ChildProcess> start_job(const fs::path& data, const std::string& name) const {
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{kRunJob, "--list", (work_ / "list.fb").string(), "--data", data.string(),
                                     "--bin-hz", "3000", "--limit-num-ffts", "40"},
            std::vector<std::string>{"TELMORA_SHARE=" + (work_ / "share").string()}, output_path(name));
    }
    fs::path output_path(const std::string& name) const { return work_ / (name + ".txt"); }
    std::string output(const std::string& name) const { return test::read_file_text(output_path(name)); }

    // The id of the collection that a job completed, from its last line.
    std::string completed_id(const std::string& name, const fs::path& data) const {
        const std::string line = last_line(output(name));
        const std::string prefix = "COMPLETED: collection ";
        const std::string suffix = " in " + (data / "public").string();
        if (!line.starts_with(prefix) || !line.ends_with(suffix)) return {};
        return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    }

    // A job alone on its own data directory, run to its end: the collection to compare with.
    std::string lone_run(const fs::path& data) {
        const auto job = start_job(data, "lone");
        EXPECT_EQ(job->wait_for_exit(kJobLimit), 0) << output("lone");
        return completed_id("lone", data);
    }

    ::testing::AssertionResult holds_lock(const fs::path& data, pid_t pid, const std::string& name) const {
        const fs::path lock_file = data / "prep" / PrepFolderLock::kFileName;
        const std::string line = fmt::format("{} run_job\n", pid);
        return test::wait_until([&] { return test::read_file_text(lock_file) == line; }, kJobLimit,
                                [&] { return output(name); });
    }

    test::TempDir work_;
    std::unique_ptr<test::NginxPeer> nginx_;
};

TEST_F(RunJobOnOneDataDirectory, SecondJobIsRefusedAtOnceAndTheFirstCompletes) {
    const fs::path reference = work_ / "reference";
    const std::string id = lone_run(reference);
    ASSERT_FALSE(id.empty()) << output("lone");

    const fs::path data = work_ / "data";
    const auto first = start_job(data, "first");
    const pid_t first_pid = first->pid();
    ASSERT_TRUE(holds_lock(data, first_pid, "first"));
    int second_status = -1;
    {
        // The first job stands still: the second cannot wait for it to end, and only the
        // second could change a file meanwhile.
        const HeldStill held(first_pid);
        ASSERT_TRUE(held.stopped());
        const auto before = test::folder_snapshot(data);
        const auto second = start_job(data, "second");
        second_status = second->wait_for_exit(kJobLimit).value_or(-1);
        EXPECT_EQ(test::snapshot_changes(before, test::folder_snapshot(data)), "")
            << "the refused job changed the data directory";
    }
    EXPECT_EQ(second_status, 1) << output("second");
    EXPECT_EQ(last_line(output("second")), "FAILED: " + busy_text(first_pid, "run_job", data / "prep"));

    EXPECT_EQ(first->wait_for_exit(kJobLimit), 0) << output("first");
    EXPECT_EQ(completed_id("first", data), id) << output("first");
    test::expect_same_collection(test::public_collection(reference / "public", id),
                                 test::public_collection(data / "public", id), id);
    EXPECT_FALSE(fs::exists(data / "prep" / PrepFolderLock::kFileName)) << "the ended job left its lock file";
}

TEST_F(RunJobOnOneDataDirectory, JobKilledWithSignalNineIsResumedByTheNextRun) {
    const fs::path reference = work_ / "reference";
    const std::string id = lone_run(reference);
    ASSERT_FALSE(id.empty()) << output("lone");

    const fs::path data = work_ / "data";
    const auto killed = start_job(data, "killed");
    const pid_t killed_pid = killed->pid();
    ASSERT_TRUE(holds_lock(data, killed_pid, "killed"));
    // Stage ONE is done once run_job names stage TWO; run_job waits a second before it.
    ASSERT_TRUE(test::wait_until([&] { return output("killed").find("Stage TWO\n") != std::string::npos; },
                                 kJobLimit, [&] { return output("killed"); }));
    ASSERT_EQ(kill(killed_pid, SIGKILL), 0);
    EXPECT_EQ(killed->wait_for_exit(kJobLimit), -1) << "not ended by the signal";
    ASSERT_EQ(test::read_file_text(data / "prep" / PrepFolderLock::kFileName), fmt::format("{} run_job\n", killed_pid))
        << "the killed job leaves its lock file";
    ASSERT_FALSE(fs::exists(data / "public" / (id + ".tmc"))) << "killed after the job completed";

    const auto rerun = start_job(data, "rerun");
    EXPECT_EQ(rerun->wait_for_exit(kJobLimit), 0) << output("rerun");
    EXPECT_EQ(completed_id("rerun", data), id) << output("rerun");
    EXPECT_NE(output("rerun").find("chkpt found. Resuming step"), std::string::npos) << output("rerun");
    EXPECT_EQ(output("rerun").find("Starting with no checkpoint"), std::string::npos) << output("rerun");
    test::expect_same_collection(test::public_collection(reference / "public", id),
                                 test::public_collection(data / "public", id), id);
}

TEST(BenchPipelineOnAHeldPrepFolder, IsRefusedAndChangesNothing) {
    if (!fs::exists(kBenchPipeline)) GTEST_SKIP() << kBenchPipeline << " is not built";
    test::TempDir work;
    const fs::path prep = work / "prep";
    const PrepFolderLock held(prep);
    test::write_file_text(prep / "0123456789abcdef0123456789abcdef.tmm", "an earlier run's tiles");
    const auto before = test::folder_snapshot(prep);

    int status = -1;
    {
        test::ChildProcess bench({kBenchPipeline, "--raw", (work / "raw").string(), "--prep", prep.string(), "--stages",
                                  "12", "--synthetic-gb", "0.001", "--mem-gb", "1"},
                                 {"TELMORA_SHARE=" + (work / "share").string()}, work / "bench.txt");
        status = bench.wait_for_exit(kJobLimit).value_or(-1);
    }
    const std::string output = test::read_file_text(work / "bench.txt");
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(last_line(output), "bench_pipeline: " + busy_text(getpid(), program_invocation_short_name, prep));
    EXPECT_EQ(test::snapshot_changes(before, test::folder_snapshot(prep)), "") << output;
}

}  // namespace
}  // namespace telmora
