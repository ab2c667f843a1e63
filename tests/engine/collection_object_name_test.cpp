// The object name that names a collection must be UTF-8: the engine's job, its finalize
// step and the tools that name a collection (bench_pipeline, run_job, make_oda_list) refuse
// any other name with a message that shows it, before any file is written.

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/storage/object_name.h"
#include "server/engine/engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/file_contents.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

const std::string kBadName = "M31\xff\xfe";
const std::string kRefusal = "Object name \"M31\\xFF\\xFE\" is not valid UTF-8, so it cannot name a collection";

struct ProgramRun {
    int status = -1;     // the exit status; -1 when the program did not end by itself
    std::string output;  // standard output and standard error
};

// Runs `program` with exactly these arguments (no shell between: the bytes reach it as they
// are) and TELMORA_SHARE set to `share`; its output goes to `log`.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments, const fs::path& share,
                       const fs::path& log) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProgramRun run;
    {
        test::ChildProcess child(argv, {"TELMORA_SHARE=" + share.string()}, log);
        run.status = child.wait_for_exit(std::chrono::minutes(2)).value_or(-1);
    }
    run.output = test::read_file_text(log);
    return run;
}

// The regular files under `folder`, as paths relative to it.
std::vector<std::string> files_under(const fs::path& folder) {
    std::vector<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
    return files;
}

std::string tool(const char* name) { return std::string(TELMORA_TEST_TOOLS_DIR) + "/" + name; }
std::string bench(const char* name) { return std::string(TELMORA_BINARY_DIR) + "/bench/" + name; }

// Where a case runs: inputs it may make (a raw file, the program's output) and the folder
// its outputs would go to, which must stay without files.
struct Place {
    fs::path inputs;
    fs::path work;
    fs::path log() const { return inputs / "output.txt"; }
    fs::path share() const { return work / "share"; }
};

// A small raw recording among the inputs.
fs::path raw_file(const Place& at, const std::vector<std::pair<std::string, std::string>>& cards = {}) {
    test::SyntheticGuppi raw;
    raw.cards = cards;
    return raw.write_file(at.inputs / "blc07_guppi_60000_43200_M31_0001.0000.raw");
}

// The text of a program's refusal: its output, after checking that it failed.
std::string refusal_of(const ProgramRun& run) {
    EXPECT_NE(run.status, 0) << run.output;
    return run.output;
}

struct Case {
    const char* name;
    std::string program;  // the program the case runs; empty for the engine's own calls
    // Takes the path with the bad name; returns the refusal's text.
    std::function<std::string(const Place&)> refuse;
    // The refusal's text contains this, after "{}" is replaced by the inputs folder.
    std::string expected;
};

const Case kCases[] = {
    {"EngineJob", "",
     [](const Place& at) -> std::string {
         auto file = test::served_raw_file(at.inputs, "blc07_guppi_60000_43200_M31_0001.0000.raw", 1000,
                                           "http://127.0.0.1:9/files");
         file->object = kBadName;
         Engine engine(nullptr);
         try {
             engine.start(ODAFileSet{file}, JobParams{});
         } catch (const std::exception& e) {
             return e.what();
         }
         return "the job started";
     },
     "Raw file blc07_guppi_60000_43200_M31_0001.0000.raw cannot be processed: " + kRefusal},
    {"EngineFinalize", "",
     [](const Place& at) -> std::string {
         auto record = std::make_shared<TMCMetadata>(
             std::vector<IQFile>{IQFile("blc07_guppi_60000_43200_M31_0001.0000.raw", std::string(32, '0'))}, false,
             false, false, 0, 1024, 512, TileSize{1024, 1024}, 3e6, 0.175);
         record->description = kBadName;
         Engine engine(nullptr);
         engine.prep_dir = (at.work / "prep").string();
         engine.public_dir = (at.work / "public").string();
         engine.job.collection_id = record->basename;
         try {
             EngineTestAccess::finalize_and_cleanup(engine, record);
         } catch (const std::exception& e) {
             return e.what();
         }
         return "finalized";
     },
     kRefusal},
    {"BenchPipeline", bench("bench_pipeline"),
     [](const Place& at) {
         return refusal_of(run_program(bench("bench_pipeline"),
                                       {"--raw", (at.work / "raw").string(), "--prep", (at.work / "prep").string(),
                                        "--public", (at.work / "public").string(), "--stages", "123",
                                        "--synthetic-gb", "0.001", "--object", kBadName},
                                       at.share(), at.log()));
     },
     "bench_pipeline: " + kRefusal},
    {"RunJob", tool("run_job"),
     [](const Place& at) {
         return refusal_of(run_program(
             tool("run_job"),
             {"--list", (at.inputs / "list.fb").string(), "--object", kBadName, "--data", (at.work / "data").string()},
             at.share(), at.log()));
     },
     kRefusal},
    {"MakeOdaListObjectOption", tool("make_oda_list"),
     [](const Place& at) {
         return refusal_of(run_program(tool("make_oda_list"),
                                       {"--base-url", "http://127.0.0.1:9/files", "--object", kBadName, "--out",
                                        (at.work / "list.fb").string(), raw_file(at).string()},
                                       at.share(), at.log()));
     },
     "Raw file {}/blc07_guppi_60000_43200_M31_0001.0000.raw: " + kRefusal},
    {"MakeOdaListHeaderSourceName", tool("make_oda_list"),
     [](const Place& at) {
         return refusal_of(run_program(tool("make_oda_list"),
                                       {"--base-url", "http://127.0.0.1:9/files", "--out",
                                        (at.work / "list.fb").string(),
                                        raw_file(at, {{"SRC_NAME", "'" + kBadName + "'"}}).string()},
                                       at.share(), at.log()));
     },
     // Header cards are printable ASCII, so the reader refuses the file before its name is taken.
     "Cannot read raw file {}/blc07_guppi_60000_43200_M31_0001.0000.raw: Header card at byte 240 is not printable "
     "ASCII (byte 0xff"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CollectionObjectName : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { test::register_test_loggers(); }
};

TEST_P(CollectionObjectName, NonUtf8NameIsRefusedBeforeAnyFileIsWritten) {
    const Case& c = GetParam();
    if (!c.program.empty() && !fs::exists(c.program)) GTEST_SKIP() << c.program << " is not built";
    // The engine's job writes into the configured data directory, the others into `work`.
    test::EngineConfigScope config;
    test::TempDir inputs;
    test::TempDir work;
    const Place at{inputs.path(), work.path()};
    fs::create_directories(at.share());

    std::string expected = c.expected;
    if (const auto slot = expected.find("{}"); slot != std::string::npos)
        expected.replace(slot, 2, inputs.path().string());
    const std::string refusal = c.refuse(at);
    EXPECT_NE(refusal.find(expected), std::string::npos) << refusal;

    EXPECT_EQ(files_under(work.path()), std::vector<std::string>{});
    EXPECT_EQ(files_under(config.data_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, CollectionObjectName, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
