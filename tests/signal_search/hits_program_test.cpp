// telmora_hits as a user runs it, on the drift scene collection (tests/support/drift_scene.h):
// the table, the summary, the exit status and message of each kind of failure, and the same
// table read from an HTTP server as from the data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "tests/support/drift_scene.h"
#include "tests/support/file_contents.h"
#include "tests/support/index_damage.h"
#include "tests/support/lighttpd_peer.h"
#include "tests/support/public_backend_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Launches the built telmora_hits through a shell and judges each run by its exit status, standard
// output and standard error. The fixtures share one collection, built the first time scene() or
// data_dir() is called in a suite, while every test gets its own output and share directories.
// Argument cases expect status 2 with the usage line. Failure cases expect status 1 and do their
// damage to a copy, so that the shared collection stays whole for the tests that follow.
const char* kHeader = "snr,drift_hz_s,freq_start_hz,freq_end_hz,time_start_s,time_end_s,freq_low_hz,freq_high_hz,power_db";

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A final newline yields no extra empty line: "a\nb\n" gives two entries. Line counts in the tests
// are therefore counts of real table rows plus the header.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class HitsProgramTest : public testing::Test {
protected:
    // GoogleTest calls this at the end of each suite, the suites of the derived fixtures included.
    // The null work_ makes the next suite that asks for the scene build it again.
    static void TearDownTestSuite() { work_.reset(); }

    // Made by the first test that reads it: most argument errors are found before any is read.
    static const test::DriftScene& scene() {
        // work_ doubles as the mark that the scene exists. scene_ keeps its old value after a
        // teardown, so read it through this method and not directly.
        if (!work_) {
            test::register_test_loggers();
            work_ = std::make_unique<test::TempDir>();
            // The collection goes under data/ and the working files beside it, so a copy of
            // data_dir() takes the collection without the working files.
            scene_ = test::write_drift_scene(work_->path() / "work", work_->path() / "data" / "public");
        }
        return scene_;
    }
    static fs::path data_dir() {
        // Called for its effect: work_ may still be null before it.
        scene();
        return work_->path() / "data";
    }

    void SetUp() override {
        test::register_test_loggers();
        program_ = fs::path(TELMORA_BINARY_DIR) / "telmora_hits";
        // A skip in SetUp also keeps the test body from running, so a build without the program
        // reports skipped tests and not failed ones.
        if (!fs::exists(program_)) GTEST_SKIP() << "telmora_hits is not built: " << program_;
    }

    // Runs the program with the share directory of this test; standard output and error apart.
    ProgramRun run(const std::string& arguments) const {
        // Every run within a test reuses these two files. The shell truncates them, so a caller
        // that wants to compare two runs must rely on the text already read into ProgramRun.
        const fs::path out = temp_ / "stdout";
        const fs::path err = temp_ / "stderr";
        // Paths are quoted here, but the arguments go in unquoted so that the shell splits them
        // into separate options. Callers put their own quotes round a path inside them.
        const auto shell = test::run_piped(fmt::format("TELMORA_SHARE='{}' '{}' {} >'{}' 2>'{}'", share_.path().string(),
                                                       program_.string(), arguments, out.string(), err.string()));
        return {shell.status, test::read_file_text(out), test::read_file_text(err)};
    }
    static std::string data() { return "--data '" + data_dir().string() + "'"; }

    // Static, because GoogleTest makes a new fixture object for each test. The plain members below
    // are fresh each time.
    static std::unique_ptr<test::TempDir> work_;
    static test::DriftScene scene_;
    test::TempDir temp_;
    test::TempDir share_;
    fs::path program_;
};

std::unique_ptr<test::TempDir> HitsProgramTest::work_;
test::DriftScene HitsProgramTest::scene_;

TEST_F(HitsProgramTest, WritesOneLinePerHitStrongestFirstAndASummary) {
    const ProgramRun r = run(data() + " --window 8");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;  // three tones in each of two windows
    EXPECT_EQ(lines[0], kHeader);
    // Far above the ratios expected here, so the first hit passes the order check.
    double previous = 1e300;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<double> values;
        std::istringstream fields(lines[i]);
        // The values follow the columns of kHeader. std::stod throws on a field that does not
        // begin with a number, so such a field fails the test and is not read as zero.
        for (std::string field; std::getline(fields, field, ',');) values.push_back(std::stod(field));
        ASSERT_EQ(values.size(), 9u) << lines[i];
        EXPECT_LE(values[0], previous) << "strongest first";
        previous = values[0];
        // Columns 6 and 7 are freq_low_hz and freq_high_hz. The strict comparison also holds the
        // steady tone to a band with some width.
        EXPECT_LT(values[6], values[7]) << "the band the path crosses";
    }
    // The summary goes to standard error, which leaves standard output a pure table that can be
    // piped.
    EXPECT_NE(r.err.find("2 windows of 1024 rows, 6 hits"), std::string::npos) << r.err;

    // The same table into a file, nothing on standard output.
    const fs::path table = temp_.path() / "hits.csv";
    // A second full search, so the comparison below also requires the same input to give the same
    // text twice.
    const ProgramRun to_file = run(data() + " --window 8 --out '" + table.string() + "'");
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_TRUE(to_file.out.empty());
    EXPECT_EQ(test::read_file_text(table), r.out);
}

struct UsageCase {
    const char* name;
    // After --data DIR, the collection's folder when it starts with '+' (a setting that does
    // not fit the collection), else a folder that is never read; as it is after '!'.
    const char* arguments;
    // A piece of the expected text, looked for anywhere on standard error.
    const char* message;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from HitsProgramTest.
class HitsUsage : public HitsProgramTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(HitsUsage, BadArgumentsExitTwoWithTheUsageLine) {
    const UsageCase& c = GetParam();
    std::string arguments;
    // The marker is dropped by the + 1. "!--snr 5" runs with just --snr 5 and so names no source
    // at all.
    if (c.arguments[0] == '!') {
        arguments = c.arguments + 1;
    } else if (c.arguments[0] == '+') {
        // The one branch that builds the scene. The limits on drift and window length depend on
        // the collection's row time and bin width, so a real collection has to be read.
        arguments = data() + " " + (c.arguments + 1);
    } else {
        // The folder does not exist, which shows that the argument is checked before the folder is
        // opened: otherwise the status would be 1, as in the missing_folder case below.
        arguments = std::string("--data /nonexistent/telmora ") + c.arguments;
    }
    const ProgramRun r = run(arguments);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: telmora_hits (--data DIR | --url URL)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// A window of 8 s holds 1024 rows, so there are 128 rows a second. One bin per row at 8192 Hz/s
// then means bins of 8192 / 128 = 64 Hz, and 9000 is just past that limit. A window of 0.01 s
// covers 0.01 * 128 = 1.28 rows, well short of 8.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HitsUsage,
    testing::Values(UsageCase{"no_collection", "!--snr 5", "Give one of --data DIR and --url URL"},
                    UsageCase{"both_sources", "--url http://127.0.0.1:9", "Give one of --data DIR and --url URL"},
                    UsageCase{"snr_not_a_number", "--snr ten", "--snr is not a number: 'ten'"},
                    UsageCase{"time_without_colon", "--time 5", "--time needs two numbers A:B"},
                    UsageCase{"falling_frequencies", "--freq 2e9:1e9", "--freq 2e9:1e9 must rise"},
                    UsageCase{"no_threads", "--threads 0", "--threads must be more than 0"},
                    UsageCase{"unknown_option", "--colour red", "colour"},
                    UsageCase{"stray_argument", "extra", "Unexpected argument 'extra'"},
                    UsageCase{"url_with_a_path", "!--url http://127.0.0.1:9/collections", "is not http[s]://HOST[:PORT]"},
                    // One bin per row of the collection is 8192 Hz/s.
                    UsageCase{"drift_beyond_one_bin_per_row", "+--max-drift 9000", "is more than one bin per row"},
                    UsageCase{"window_of_too_few_rows", "+--window 0.01", "holds fewer than 8 rows"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    // Null where the arguments alone cause the failure. Otherwise it gets the public folder of the
    // copy.
    std::function<void(const fs::path& public_dir, const std::string& basename)> damage;
    // "{data}" stands for the path of a fresh copy of the data directory. Without it no copy is
    // made and no scene is built.
    std::string arguments;
    std::string message;  // "{b}" stands for the basename
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HitsFailures : public HitsProgramTest, public testing::WithParamInterface<FailureCase> {};

// Each failure exits 1 with its reason and writes no table, not even a part of one.
TEST_P(HitsFailures, ExitOneWithTheReasonAndNoTable) {
    const FailureCase& c = GetParam();
    const test::TempDir copy;
    std::string arguments = c.arguments;
    std::string message = c.message;
    // Only the first placeholder of each kind is replaced. The lengths 6 and 3 below are those of
    // "{data}" and "{b}" and must change with them.
    if (const auto at = arguments.find("{data}"); at != std::string::npos) {
        const std::string b = scene().made.basename;
        fs::copy(data_dir(), copy.path(), fs::copy_options::recursive);
        if (c.damage) c.damage(copy.path() / "public", b);
        arguments.replace(at, 6, copy.path().string());
        if (const auto place = message.find("{b}"); place != std::string::npos) message.replace(place, 3, b);
    }
    const fs::path table = temp_.path() / "hits.csv";
    const ProgramRun r = run(arguments + " --out '" + table.string() + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // Catches a program that opens its output before it knows the search will succeed.
    EXPECT_FALSE(fs::exists(table));
    EXPECT_TRUE(r.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HitsFailures,
    testing::Values(
        FailureCase{"missing_folder", nullptr, "--data /nonexistent/telmora", "No data directory /nonexistent/telmora"},
        FailureCase{"tile_index_cut_at_a_record",
                    [](const fs::path& p, const std::string& b) {
                        const fs::path index = p / (b + ".tmm");
                        // Records take 88 bytes. Dividing, halving and multiplying back cuts at a
                        // record border: 11 records are 968 bytes, 968 / 88 / 2 = 5, and 5 * 88 =
                        // 440 bytes stay. No record is left torn, so the damage has to be found by
                        // the hash.
                        test::cut_index_end(index, fs::file_size(index) / 88 / 2 * 88);
                    },
                    "--data '{data}'", "hash mismatch for {b}.tmm. Skipping it."},
        FailureCase{"a_tile_that_fails_its_digest",
                    [](const fs::path& p, const std::string& b) {
                        const fs::path tiles = p / (b + "-0.tms");
                        std::fstream file(tiles, std::ios::in | std::ios::out | std::ios::binary);
                        file.seekg(static_cast<std::streamoff>(fs::file_size(tiles) / 3));
                        // XOR with a nonzero value changes the byte whatever it was, so the digest
                        // cannot still match by chance of content.
                        const char byte = static_cast<char>(file.get() ^ 0x5a);
                        // get() moved the position on by one, and a file stream needs a seek
                        // between reading and writing. This seek does both jobs and puts the new
                        // byte over the old one.
                        file.seekp(static_cast<std::streamoff>(fs::file_size(tiles) / 3));
                        file.put(byte);
                    },
                    "--data '{data}'", "fails its digest check"},
        FailureCase{"region_outside_the_collection", nullptr, "--data '{data}' --time 1000:2000",
                    "lies outside the collection"},
        FailureCase{"unknown_id", nullptr, "--data '{data}' --id 0123456789abcdef0123456789abcdef",
                    "holds no collection 0123456789abcdef0123456789abcdef"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// An HTTP(S) collection folder is listed against the central hash the public backend holds:
// the program logs in to it with the share directory's cloud settings and finds the same hits.
TEST_F(HitsProgramTest, FindsTheSameHitsThroughAnHttpServer) {
    if (!test::LighttpdPeer::available()) GTEST_SKIP() << "lighttpd is not installed";
    test::PublicBackendPeers peers;
    const fs::path public_dir = data_dir() / "public";
    const std::string b = scene().made.basename;
    // Must come before the program runs, since the program compares the served collection with
    // this hash.
    peers.record_central_hash(test::read_file_text(uuid_path(public_dir.string(), b)), b,
                              blake3_file_hex(tmc_path(public_dir.string(), b)));
    const cloud::CloudSettings s = peers.settings();
    // run() hands this directory over as TELMORA_SHARE, so the program talks to the local peers
    // named here.
    test::write_file_text(share_.path() / "cloud_settings.yml",
                          fmt::format("account_id: '{}'\nidentity_pool_id: '{}'\ncognito_endpoint: '{}'\n"
                                      "dynamodb_endpoint: '{}'\ns3_endpoint: '{}'\ncollections_table: '{}'\n"
                                      "max_attempts: 1\n",
                                      s.account_id, s.identity_pool_id, s.cognito_endpoint, s.dynamodb_endpoint,
                                      s.s3_endpoint, s.collections_table));
    test::LighttpdPeer server(public_dir);

    const ProgramRun local = run(data() + " --window 8");
    ASSERT_EQ(local.status, 0) << local.err;
    const ProgramRun http = run("--url " + server.http_url() + " --window 8");
    ASSERT_EQ(http.status, 0) << http.err;
    // The whole text is compared, so a different digit or order of hits fails too.
    EXPECT_EQ(http.out, local.out);

    // Without the public backend's settings the folder cannot be vouched for.
    fs::remove(share_.path() / "cloud_settings.yml");
    // The server and the recorded hash are still those of the run that passed, so the failed login
    // comes from the removed settings.
    const ProgramRun unvouched = run("--url " + server.http_url());
    EXPECT_EQ(unvouched.status, 1);
    EXPECT_NE(unvouched.err.find("anonymous login to it failed"), std::string::npos) << unvouched.err;
}

}  // namespace
}  // namespace telmora
