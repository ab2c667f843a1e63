// The resume of a job reads its uuid, details and checkpoint files from the prep folder,
// where others can put things too. A named pipe in place of one of them fails the job at
// once with a message that names it, and is left where it was.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_files.h"
#include "server/engine/engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/named_pipe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;


struct Case {
    const char* name;
    // The file of the job's prep folder that becomes a named pipe.
    std::function<std::string(const std::string& prep, const std::string& id)> file;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ResumeSpecialFile : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }
    test::TempDir dir;
};

TEST_P(ResumeSpecialFile, FailsTheJobAtOnceWithTheReason) {
    test::EngineConfigScope config;
    const ODAFileSet selection{test::served_raw_file(dir / "raw", "blc07_guppi_60000_43200_TEST_0001.0000.raw", 1000,
                                                     "http://127.0.0.1:9/files")};
    JobParams options;
    options.files = selection;
    Engine identity(nullptr);
    EngineTestAccess::job_identity(identity, options);
    const std::string id = options.collection_id;
    const std::string prep = Config::config_struct()->server.local_backends.at(0).prep_path().string();

    // An earlier local-only start of the job keyed it: key, uuid, details and checkpoint
    // files in the prep folder, from which a resume starts again.
    const auto resumer = [&] {
        auto engine = std::make_unique<Engine>(nullptr);
        engine->prep_dir = prep;
        engine->job.collection_id = id;
        return engine;
    };
    JobParams params = options;
    {
        auto keyed = resumer();
        EngineTestAccess::gen_and_save_encryption_key(*keyed, EngineTestAccess::create_tmc_metadata(*keyed, params));
    }
    {
        auto resumed = resumer();
        auto record = EngineTestAccess::create_tmc_metadata(*resumed, params);
        ASSERT_EQ(EngineTestAccess::get_stage_from_checkpoint(*resumed, record),
                  static_cast<std::int32_t>(CheckpointKind::PrepTmc));
    }

    const fs::path pipe = GetParam().file(prep, id);
    test::make_named_pipe(pipe);
    Engine job(nullptr);
    ASSERT_TRUE(job.start(selection, JobParams{}));
    ASSERT_TRUE(test::ends_within([&] { EXPECT_TRUE(test::wait_until([&] { return !job.is_running(); })); },
                                  test::kRefusalLimit, {pipe}));
    EXPECT_EQ(job.current_state(), EngineState::FAILED);
    const std::string error = job.current_error_text();
    EXPECT_EQ(error.substr(error.find_last_of('\n') + 1),
              "File " + pipe.string() + " is a named pipe, not a regular file")
        << error;
    EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo) << "the pipe is left where it was";
}

INSTANTIATE_TEST_SUITE_P(
    PrepFiles, ResumeSpecialFile,
    ::testing::Values(Case{"Uuid", [](const std::string& p, const std::string& id) { return uuid_path(p, id); }},
                      Case{"Checkpoint", [](const std::string& p, const std::string& id) { return chk_path(p, id); }},
                      Case{"CollectionDetails",
                           [](const std::string& p, const std::string& id) { return tmc_path(p, id); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
