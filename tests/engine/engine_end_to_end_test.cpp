// Whole processing jobs through Engine::start: two synthetic raw files served by nginx,
// listed by the archive list writer, downloaded, tiled and finalized into the public
// folder; on local resources only and logged in to the cloud peers; stops, resumes and
// low disk space between the stages.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "server/engine/engine.h"
#include "server/engine/local_collection_key.h"
#include "server/engine/oda_file_list.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/public_collection.h"
#include "tests/support/raw_file_entry.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NginxPeer;
using test::expect_same_collection;
using test::public_collection;

constexpr const char* kStem = "blc07_guppi_60000_43200_TEST_0001";

// A whole job on a loaded machine; the limit only keeps a hung job from hanging the test.
constexpr auto kJobLimit = 60s;

// The digest as the command-line tool prints it.
std::string b3sum(const fs::path& path) {
    const std::string command = "b3sum --no-names '" + path.string() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    std::string text = read ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The names of the regular files under `folder`, sorted; none when it does not exist.
std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& [name, bytes] : test::folder_snapshot(folder)) names.push_back(name);
    return names;
}

// The job's state and stage, for a wait that failed.
std::string job_status(Engine& e) {
    return state_name(e.current_state()) + " in stage " + stage_name(e.current_stage());
}

class EngineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        if (!NginxPeer::available()) GTEST_SKIP() << "nginx is not installed (scripts/install_deps.sh installs it)";
        nginx_ = std::make_unique<NginxPeer>("200k");
        config_ = std::make_unique<test::EngineConfigScope>();

        test::SyntheticGuppi raw;
        raw.ntime = 4096;
        raw.blocks_per_file = 3;
        raw.noise_rms = 8.0;
        const auto written = raw.write_files(nginx_->www(), kStem, 2);
        std::vector<std::shared_ptr<OpenDataArchiveFile>> entries;
        for (const auto& path : written)
            entries.push_back(test::raw_file_entry(path, nginx_->http_url() + "/files", "TEST-OBJECT"));
        const fs::path list = config_->data_dir() / "oda_files_valid.fb";
        test::write_oda_list_file(list, entries);
        const auto bytes = test::read_file_bytes(list);
        const auto files = read_oda_file_list(bytes);
        ASSERT_TRUE(files && files->size() == 2);
        selection_ = *files;
        options_.desired_bin_size = 3000.0f;
        options_.limit_num_ffts = 40;
    }

    fs::path prep() const { return config_->data_dir() / "prep"; }
    fs::path pub() const { return config_->data_dir() / "public"; }

    std::unique_ptr<Engine> engine(std::shared_ptr<AnonAwsAuthenticator> authenticator = nullptr) {
        auto e = std::make_unique<Engine>(std::move(authenticator));
        e->set_stage_pause(10ms);
        return e;
    }

    // Starts a job and waits for its end; `during` runs on this thread while the job runs.
    EngineState run(Engine& e, const std::function<void(Engine&)>& during = nullptr) {
        EXPECT_TRUE(e.start(selection_, options_));
        if (during) during(e);
        EXPECT_TRUE(test::wait_until([&] { return !e.is_running(); }, kJobLimit, [&] { return job_status(e); }))
            << "the job did not end";
        return e.current_state();
    }

    // Waits until the job reaches `point` or ends.
    static ::testing::AssertionResult reached(Engine& job, const std::function<bool()>& point) {
        return test::wait_until([&] { return point() || !job.is_running(); }, kJobLimit,
                                [&] { return job_status(job); });
    }

    std::string basename() const {
        JobParams job = options_;
        job.files = selection_;
        return expected_basename(job);
    }

    static std::string expected_basename(JobParams job) {
        std::vector<IQFile> files;
        for (const auto& f : job.files) files.emplace_back(f->file_name(), f->md5_sum);
        const std::uint64_t nfft = pow2_above(job.desired_bin_size, 1.0 / (*job.files.begin())->tbin);
        return compute_basename(files, job.enable_iq, job.swap_iq, job.inv_chan_order, job.limit_num_ffts, nfft,
                                nfft / 2, TileSize{1024, 1024});
    }

    void expect_public_collection(const std::string& id) {
        for (const auto& name : {id + ".tmc", id + ".uuid", id + ".tmm", id + "-0.tms"})
            EXPECT_TRUE(fs::exists(pub() / name)) << name;
        EXPECT_FALSE(fs::exists(prep() / (id + ".uuid"))) << "the uuid file leaves the prep folder";
        EXPECT_EQ(fs::file_size(pub() / (id + ".uuid")), 36u);
        const auto details = read_collection_details(tmc_path(pub().string(), id), nullptr);
        ASSERT_TRUE(details && details->metadata);
        EXPECT_EQ(details->metadata->tmmHash, b3sum(pub() / (id + ".tmm")));
        EXPECT_EQ(details->metadata->description, "TEST-OBJECT");
        EXPECT_EQ(details->metadata->provider, Provider::LOCAL);
    }

    std::unique_ptr<NginxPeer> nginx_;
    std::unique_ptr<test::EngineConfigScope> config_;
    ODAFileSet selection_;
    JobParams options_;
};

TEST_F(EngineEndToEnd, LocalOnlyJobFinalizesIntoThePublicFolder) {
    auto e = engine();
    ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
    e.reset();
    expect_public_collection(basename());
}

TEST_F(EngineEndToEnd, LoggedInJobRecordsTheCentralHashAndItsProgress) {
    test::CloudPeers cloud;
    auto e = engine(cloud.login());
    ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
    const std::string job_uuid = e->job.uuid;
    e.reset();
    const std::string id = basename();
    expect_public_collection(id);

    const auto items = cloud.collection_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("collection_id")->as_string(), id);
    EXPECT_EQ(items[0].at("uuid")->as_string(), test::read_file_text(pub() / (id + ".uuid")));
    EXPECT_EQ(items[0].at("plain_tmc_hash")->as_string(), b3sum(pub() / (id + ".tmc")));

    bool found = false;
    for (const auto& item : cloud.progress_items()) {
        if (item.at("uuid")->as_string() != job_uuid) continue;
        found = true;
        EXPECT_EQ(item.at("state")->as_string(), "COMPLETED");
        EXPECT_EQ(item.at("stage")->as_string(), "FINALIZE");
    }
    EXPECT_TRUE(found);
}

TEST_F(EngineEndToEnd, DownloadOnlyJobTilesNothing) {
    options_.download_only = true;
    auto e = engine();
    ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
    e.reset();
    const std::string id = basename();
    EXPECT_TRUE(fs::exists(config_->downloads() / (std::string(kStem) + ".0001.raw")));
    EXPECT_FALSE(fs::exists(tmm_path(prep().string(), id, false)));
    EXPECT_FALSE(fs::exists(pub() / (id + ".tmc")));
}

// A failed job's error text ends with its cause, under the generic text.
TEST_F(EngineEndToEnd, FailedJobNamesItsCause) {
    for (const auto& f : selection_) f->tbin = 1.0 / 2e6;
    auto e = engine();
    ASSERT_EQ(run(*e), EngineState::FAILED);
    const std::string error = e->current_error_text();
    EXPECT_EQ(error.rfind("An error occurred.", 0), 0u) << error;
    EXPECT_EQ(error.substr(error.find_last_of('\n') + 1), "Sample rate is inconsistent! 2000000 vs 3000000");
}

// Raw files that lie about their layout, or a second file recorded with other settings,
// end the job before stage ONE with the file and the fault named, and leave no collection.
TEST_F(EngineEndToEnd, HostileRawFilesFailTheJobWithoutACollection) {
    struct Case {
        const char* name;
        const char* file;  // the file replaced after listing
        std::function<void(test::SyntheticGuppi&)> spoil;
        std::vector<std::string> cause_parts;
    };
    const std::vector<Case> cases = {
        {"NoEndCard", ".0000.raw", [](test::SyntheticGuppi& s) { s.write_end_card = false; },
         {"Header card at byte 1680 is not printable ASCII", std::string(kStem) + ".0000.raw"}},
        {"HalfBlockSize", ".0000.raw", [](test::SyntheticGuppi& s) { s.cards = {{"BLOCSIZE", "32768"}}; },
         {"BLOCSIZE 32768 does not match the file: the data from byte 1760 ends at byte 34528",
          std::string(kStem) + ".0000.raw"}},
        {"SecondFileWithMoreChannels", ".0001.raw",
         [](test::SyntheticGuppi& s) {
             s.obsnchan = 8;
             s.ntime = 2048;
         },
         {"Raw file", std::string(kStem) + ".0001.raw block 1 has OBSNCHAN 8 but raw file",
          std::string(kStem) + ".0000.raw has OBSNCHAN 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_->data_dir() / "downloads");
        fs::remove_all(prep());
        fs::remove_all(pub());
        test::SyntheticGuppi raw;
        raw.ntime = 4096;
        raw.blocks_per_file = 3;
        raw.noise_rms = 8.0;
        raw.write_files(nginx_->www(), kStem, 2);
        c.spoil(raw);
        raw.write_file(nginx_->www() / (std::string(kStem) + c.file), std::string(c.file) == ".0000.raw" ? 0 : 3);
        // The catalogue lists the files as served, so the download's checks pass.
        for (const auto& f : selection_) {
            const fs::path served = nginx_->www() / f->file_name();
            f->size_bytes = fs::file_size(served);
            f->md5_sum = md5_file_hex(served.string());
        }
        auto e = engine();
        ASSERT_EQ(run(*e), EngineState::FAILED);
        const std::string error = e->current_error_text();
        for (const auto& part : c.cause_parts)
            EXPECT_NE(error.find(part), std::string::npos) << part << " in " << error;
        e.reset();
        // The key step ran before the download: its files stay for a later run, as after any
        // failure; nothing of stage ONE or of a collection is left.
        const std::string id = basename();
        EXPECT_EQ(file_names(prep()), (std::vector<std::string>{id + ".chk", id + ".key", id + ".tmc", id + ".uuid"}));
        EXPECT_EQ(file_names(pub()), std::vector<std::string>{});
    }
}

// A job stopped in stage ONE resumes there and ends with the same tiles as a job that ran through.
TEST_F(EngineEndToEnd, StoppedJobResumesToTheSameCollection) {
    const std::string id = basename();
    {
        auto e = engine();
        ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
    }
    const auto reference = public_collection(pub(), id);
    fs::remove_all(pub());

    auto e = engine();
    const auto stop_in_stage_one = [](Engine& job) {
        ASSERT_TRUE(reached(job, [&] { return job.progress_stage1.checkpoints.load() > 0; }));
        job.request_stop(StopReason::USER_REQUEST);
    };
    ASSERT_EQ(run(*e, stop_in_stage_one), EngineState::STOPPED);
    EXPECT_FALSE(fs::exists(pub() / (id + ".tmc")));

    test::ScopedLogCapture log("Engine");
    ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
    e.reset();
    EXPECT_TRUE(log.contains("chkpt found. Resuming step 1")) << log.text();
    expect_same_collection(reference, public_collection(pub(), id), id);
}

// A local-only job stopped in each tiling stage and started again by a new Engine (the
// program closed and opened again) resumes where it stopped, says so in its status, and
// ends with the same collection as a job that ran through. While it waits its key file is
// readable by its owner only; once the collection is finalized the file is gone.
TEST_F(EngineEndToEnd, LocalOnlyJobResumesInANewEngine) {
    const std::string id = basename();
    const fs::path key_file = local_key_path(prep().string(), id);
    {
        auto e = engine();
        ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
    }
    EXPECT_FALSE(fs::exists(key_file)) << "finalize removes the key file";
    const auto reference = public_collection(pub(), id);

    // Stage 3 of so small a collection is one pile, done before its first checkpoint: a stop
    // there leaves stage 2's (complete) checkpoint, which the resume names.
    struct Case {
        const char* name;
        std::function<bool(Engine&)> stop_point;
        const char* resume_log;
        const char* resume_status;
    };
    const std::vector<Case> cases = {
        {"StageOne", [](Engine& job) { return job.progress_stage1.checkpoints.load() > 0; },
         "chkpt found. Resuming step 1", "Resumed from the checkpoint in Stage 1"},
        {"StageTwo", [](Engine& job) { return job.current_stage() == EngineStage::TWO; },
         "chkpt found. Resuming step 2", "Resumed from the checkpoint in Stage 2"},
        {"StageThree", [](Engine& job) { return job.current_stage() == EngineStage::THREE; },
         "chkpt found. Resuming step 2", "Resumed from the checkpoint in Stage 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        fs::remove_all(pub());
        {
            auto e = engine();
            // A stop at the start of stage 2 or 3 lands in the pause before it: the stage object gets it at once.
            e->set_stage_pause(300ms);
            const auto stop = [&](Engine& job) {
                ASSERT_TRUE(reached(job, [&] { return c.stop_point(job); }));
                job.request_stop(StopReason::USER_REQUEST);
            };
            ASSERT_EQ(run(*e, stop), EngineState::STOPPED);
            EXPECT_EQ(e->resumed_from, "") << "a fresh start is no resume";
        }
        struct stat status {};
        ASSERT_EQ(::stat(key_file.c_str(), &status), 0) << key_file;
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        test::ScopedLogCapture log("Engine");
        auto e = engine();
        ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
        EXPECT_EQ(e->resumed_from, c.resume_status);
        e.reset();
        EXPECT_TRUE(log.contains(c.resume_log)) << log.text();
        EXPECT_FALSE(log.contains("Starting with no checkpoint")) << log.text();
        expect_same_collection(reference, public_collection(pub(), id), id);
        EXPECT_FALSE(fs::exists(key_file)) << "finalize removes the key file";
    }
}

// A job keyed under a cloud login and stopped: on local resources only its key is out of
// reach, so the job is refused with a message naming the prep folder and every prep file
// stays, and a logged-in run resumes it afterwards.
TEST_F(EngineEndToEnd, CloudStartedJobIsRefusedOnLocalResources) {
    test::CloudPeers cloud;
    {
        auto e = engine(cloud.login());
        const auto stop_in_stage_one = [](Engine& job) {
            ASSERT_TRUE(reached(job, [&] { return job.progress_stage1.checkpoints.load() > 0; }));
            job.request_stop(StopReason::USER_REQUEST);
        };
        ASSERT_EQ(run(*e, stop_in_stage_one), EngineState::STOPPED);
    }
    const std::string id = basename();
    const auto before = test::folder_snapshot(prep());
    ASSERT_TRUE(before.count(id + ".chk"));
    ASSERT_TRUE(before.count(id + ".uuid"));

    {
        auto e = engine();
        ASSERT_EQ(run(*e), EngineState::FAILED);
        const std::string error = e->current_error_text();
        EXPECT_NE(error.find("The prep folder " + prep().string() + " holds an unfinished job of collection " + id),
                  std::string::npos)
            << error;
    }
    EXPECT_EQ(test::folder_snapshot(prep()), before) << "the refused job's prep files are left as they were";

    test::ScopedLogCapture log("Engine");
    auto e = engine(cloud.login());
    ASSERT_EQ(run(*e), EngineState::COMPLETED) << e->current_error_text();
    e.reset();
    EXPECT_TRUE(log.contains("chkpt found. Resuming step 1")) << log.text();
    expect_public_collection(id);
}

// Stops that arrive between stages: the next stage object is told at once, and a low disk
// wins over a plain stop.
TEST_F(EngineEndToEnd, StopsBetweenStagesEndTheJob) {
    struct Case {
        const char* name;
        EngineStage at;
        StopReason reason;
        EngineState expected;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"UserStopBeforeTwo", EngineStage::TWO, StopReason::USER_REQUEST, EngineState::STOPPED,
         "Processing stopped"},
        {"LowDiskInThree", EngineStage::THREE, StopReason::LOW_DISK_SPACE, EngineState::LOW_DISK_SPACE,
         "Low disk space detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = engine();
        e->set_stage_pause(300ms);
        test::ScopedLogCapture log("Engine");
        const auto stop = [&](Engine& job) {
            ASSERT_TRUE(reached(job, [&] { return job.current_stage() == c.at; }));
            job.request_stop(c.reason);
        };
        EXPECT_EQ(run(*e, stop), c.expected);
        e.reset();
        EXPECT_TRUE(log.contains(c.log_line)) << log.text();
        EXPECT_FALSE(fs::exists(pub() / (basename() + ".tmc")));
    }
}

}  // namespace
}  // namespace telmora
