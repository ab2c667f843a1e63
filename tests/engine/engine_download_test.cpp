// The download step against a local web server: fresh downloads, redirects, error
// answers, MD5 checks, refused links and locations, resumed and reused files, the
// write callback on a full disk, and the cloud's switch and throttle.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/config.h"
#include "common/storage/hashing.h"
#include "server/engine/download_context.h"
#include "server/engine/engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/file_contents.h"
#include "tests/support/loopback_http_stub.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NginxPeer;

// The same name is served by the web server, closes the download link and is looked for in the
// downloads folder, so a test finds a file's source and its target by the one string.
constexpr const char* kName = "blc07_guppi_60000_43200_TEST_0001.0000.raw";
// The resume offsets used below (50000, 60000 and 70000) must stay under this size, and the
// overrun test spells 200000 out in the messages it expects, so a change here has to be carried
// there.
constexpr std::size_t kSize = 200000;

// Compares without regard to case, so a digest listed in capitals still equals the one computed
// from the file. The length check comes first because the loop indexes b by a's length, and the
// casts keep tolower from getting a negative char, which is undefined.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Runs only the download step of an Engine, against nginx and a configuration scope made anew for
// each test. A test puts its files in the server's folder with raw(), may prepare the downloads
// folder, calls run_step and then reads the engine, the files and the server's request list.
class EngineDownloadTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from this function alone, leaving both pointers null. A fixture that
    // extends this SetUp therefore has to check IsSkipped() itself before it goes on.
    void SetUp() override {
        test::register_test_loggers();
        if (!NginxPeer::available()) GTEST_SKIP() << "nginx is not installed (scripts/install_deps.sh installs it)";
        nginx_ = std::make_unique<NginxPeer>("100k");
        config_ = std::make_unique<test::EngineConfigScope>();
    }

    // The file is in the server's folder once this returns, and tests read it back from there as
    // the reference. Base carries no trailing slash. Files that must differ in content get
    // different seeds, and a repeated call with the same name and seed is used to list one file
    // under another server.
    std::shared_ptr<OpenDataArchiveFile> raw(const std::string& base, const std::string& name = kName,
                                             unsigned seed = 1, std::size_t size = kSize) {
        return test::served_raw_file(nginx_->www(), name, size, base, seed);
    }

    JobParams download_only() const {
        JobParams options;
        options.download_only = true;
        return options;
    }

    // Blocks until the step has ended, so whatever must happen during a transfer needs its own
    // thread. The result is taken before finish(), and the engine belongs to the caller, who can
    // still read its progress, error text and stop reason afterwards.
    DownloadResult run_step(Engine& engine, const ODAFileSet& files) {
        EngineTestAccess::set_up_job(engine, files, download_only());
        const auto result = EngineTestAccess::download_files(engine);
        EngineTestAccess::finish(engine);
        return result;
    }

    std::unique_ptr<NginxPeer> nginx_;
    std::unique_ptr<test::EngineConfigScope> config_;
};

// ---------------------------------------------------------------- locations

struct LocationCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    // Must end in a slash, since the test drops the last character to get the base: "/files/"
    // gives a base ending in "/files".
    const char* location;  // path below the server, before the file name
    bool tls = false;
    enum class Md5 { right, wrong, upper } md5 = Md5::right;
    DownloadResult expected;
    int requests;  // -1: not counted
    // Left empty, the check of the error text is skipped, as for the rows that succeed and the
    // self-signed one.
    const char* error_part = "";
};

class EngineDownloadLocation : public EngineDownloadTest, public ::testing::WithParamInterface<LocationCase> {};

// One body serves the good and the bad locations: a row that fails must show its three attempts in
// the log and leave no target, while a row that succeeds must leave the complete file under its
// final name. The partial file is not checked after an MD5 mismatch.
TEST_P(EngineDownloadLocation, EndsWithTheExpectedResult) {
    const auto& c = GetParam();
    const std::string base = (c.tls ? nginx_->https_url() : nginx_->http_url()) + c.location;
    auto file = raw(base.substr(0, base.size() - 1));
    // A digest of the right length that does not match the served bytes: the transfer itself goes
    // well and only the comparison afterwards fails.
    if (c.md5 == LocationCase::Md5::wrong) file->md5_sum = std::string(32, '0');
    if (c.md5 == LocationCase::Md5::upper)
        for (auto& ch : file->md5_sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Engine engine(nullptr);
    // The capture has to exist before the step runs, as the retry lines are logged during it.
    test::ScopedLogCapture log("Engine", spdlog::level::info);
    const auto result = run_step(engine, ODAFileSet{file});

    EXPECT_EQ(result, c.expected);
    if (c.expected != DownloadResult::SUCCESS) {
        for (int attempt = 1; attempt <= 3; ++attempt)
            EXPECT_TRUE(log.contains(fmt::format("Retrying download: attempt {}", attempt))) << log.text();
        EXPECT_TRUE(log.contains("Download failed after 3 attempts: " + file->downlink_link)) << log.text();
    }
    // The outcome is also stored on the file entry, as a plain integer, hence the cast.
    EXPECT_EQ(file->download_result, static_cast<std::int32_t>(c.expected));
    const auto target = config_->downloads() / kName;
    EXPECT_EQ(fs::exists(target), c.expected == DownloadResult::SUCCESS);
    if (c.expected == DownloadResult::SUCCESS) {
        EXPECT_TRUE(same_text(md5_file_hex(target.string()), file->md5_sum));
        EXPECT_FALSE(fs::exists(target.string() + ".partial"));
        EXPECT_EQ(engine.progress_download.bytes_done, kSize);
    }
    if (c.expected == DownloadResult::HTTP_ERROR || c.expected == DownloadResult::TRANSFER_FAILED) {
        // Error pages never reach the partial file, and an empty one is not left behind.
        EXPECT_FALSE(fs::exists(target.string() + ".partial"));
    }
    if (c.requests >= 0) {
        EXPECT_EQ(nginx_->requests(c.requests).size(), static_cast<size_t>(c.requests));
    }
    if (*c.error_part) {
        // The cause is on the text's last line, the one a job's final line shows.
        const auto error = engine.current_error_text();
        // The sum also works for a text of one line: find_last_of then gives npos, adding 1 wraps
        // round to 0, and substr(0) is the whole text.
        EXPECT_NE(error.substr(error.find_last_of('\n') + 1).find(c.error_part), std::string::npos) << error;
    }
}

// The counts follow from three attempts per failing file: a 404, a 500 or a digest mismatch costs
// one request each time, so 3. A followed redirect costs 2, the redirect answer and the file. The
// redirect to a file URL also gives 3, because each attempt ends at the redirect answer. The TLS
// and loop rows leave the count open with -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDownloadLocation,
    ::testing::Values(
        LocationCase{"plain", "/files/", false, LocationCase::Md5::right, DownloadResult::SUCCESS, 1},
        LocationCase{"redirect", "/redirect/", false, LocationCase::Md5::right, DownloadResult::SUCCESS, 2},
        LocationCase{"not_found", "/missing/", false, LocationCase::Md5::right, DownloadResult::HTTP_ERROR, 3,
                     "A 404 HTTP error occurred"},
        LocationCase{"server_error", "/error/", false, LocationCase::Md5::right, DownloadResult::HTTP_ERROR, 3,
                     "A 500 HTTP error occurred"},
        LocationCase{"wrong_md5", "/files/", false, LocationCase::Md5::wrong, DownloadResult::MD5_MISMATCH, 3,
                     "unexpected MD5 sum"},
        LocationCase{"upper_case_md5", "/files/", false, LocationCase::Md5::upper, DownloadResult::SUCCESS, 1},
        LocationCase{"self_signed_tls", "/files/", true, LocationCase::Md5::right, DownloadResult::TRANSFER_FAILED,
                     -1},
        LocationCase{"redirect_to_file_url", "/to-file/", false, LocationCase::Md5::right,
                     DownloadResult::TRANSFER_FAILED, 3, "redirect to an unsupported protocol"},
        LocationCase{"redirect_loop", "/loop/", false, LocationCase::Md5::right, DownloadResult::TRANSFER_FAILED, -1,
                     "too many redirects"}),
    [](const auto& info) { return std::string(info.param.name); });

class EngineDownloadBadLink : public EngineDownloadTest, public ::testing::WithParamInterface<const char*> {};

// A good file stands beside the bad one to show that links are checked for the whole set first:
// not even the good file is requested when another link is refused.
TEST_P(EngineDownloadBadLink, FailsBeforeAnyRequestOrFileChange) {
    std::string link = GetParam();
    // The server's address is known only once the fixture is up, after the parameters were made,
    // so HOST holds its place. "HOST/files/" becomes the server's URL followed by "/files/".
    if (link.rfind("HOST", 0) == 0) link = nginx_->http_url() + link.substr(4);
    auto good = raw(nginx_->http_url() + "/files", kName, 1);
    auto bad = raw(nginx_->http_url() + "/files", "blc07_guppi_60000_43200_TEST_0002.0000.raw", 2);
    bad->downlink_link = link;
    fs::create_directories(config_->downloads());
    // A file that was there before must survive the refusal. It also lets the exact comparison of
    // the listing below catch anything added or removed.
    test::write_file_text(config_->downloads() / "keep.txt", "untouched");
    Engine engine(nullptr);
    EXPECT_EQ(run_step(engine, ODAFileSet{good, bad}), DownloadResult::TRANSFER_FAILED);
    EXPECT_EQ(nginx_->requests().size(), 0u);
    // The whole text is compared, not just its last line: the refusal stands alone, with no
    // attempt messages around it.
    EXPECT_EQ(engine.current_error_text(),
              "The download link does not name a GUPPI raw file: " + bad->downlink_link);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config_->downloads())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
}

// The links vary one part at a time: a last segment that is a parent folder or empty, also behind
// a name that looks right, a name with another beginning, and the schemes file and ftp in place of
// http.
INSTANTIATE_TEST_SUITE_P(Links, EngineDownloadBadLink,
                         ::testing::Values("HOST/files/..", "HOST/files/", "HOST/files/blc07_guppi_x.raw/..",
                                           "file:///etc/blc07_guppi_x.raw", "HOST/files/notes_guppi_x.raw",
                                           "ftp://127.0.0.1/blc07_guppi_x.raw"));

// ---------------------------------------------------------------- resume and reuse

TEST_F(EngineDownloadTest, PartialFileIsResumedWithAByteRange) {
    auto file = raw(nginx_->http_url() + "/files");
    const auto whole = test::read_file_text(nginx_->www() / kName);
    fs::create_directories(config_->downloads());
    // A true prefix of the served file, so the joined result can equal the original only if the
    // transfer adds exactly the bytes from 70000 on.
    test::write_file_text(config_->downloads() / (std::string(kName) + ".partial"), whole.substr(0, 70000));
    Engine engine(nullptr);
    EXPECT_EQ(run_step(engine, ODAFileSet{file}), DownloadResult::SUCCESS);
    const auto requests = nginx_->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    // The offset is the partial file's size. The server then sends 130000 bytes, and the progress
    // still ends at 200000 because the bytes already on disk count as done.
    EXPECT_EQ(requests[0].range, "bytes=70000-");
    EXPECT_EQ(requests[0].status, 206);
    EXPECT_EQ(test::read_file_text(config_->downloads() / kName), whole);
    EXPECT_EQ(engine.progress_download.bytes_done, kSize);
}

// The answer to the range request is a 200 with the whole body. Appending it to the 50000 bytes on
// disk would give 250000, so the partial file has to be emptied first. The single request shows
// that this costs no further attempt.
TEST_F(EngineDownloadTest, ServerIgnoringTheRangeRestartsThePartialInTheSameAttempt) {
    auto file = raw(nginx_->http_url() + "/norange");
    const auto whole = test::read_file_text(nginx_->www() / kName);
    fs::create_directories(config_->downloads());
    test::write_file_text(config_->downloads() / (std::string(kName) + ".partial"), whole.substr(0, 50000));
    Engine engine(nullptr);
    EXPECT_EQ(run_step(engine, ODAFileSet{file}), DownloadResult::SUCCESS);
    const auto requests = nginx_->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(test::read_file_text(config_->downloads() / kName), whole);
    EXPECT_EQ(engine.progress_download.bytes_done, kSize);
}

// The complete files lie in the downloads folder either under their final names or still with the
// .partial ending. The second form must be given its final name without contacting the server.
struct PresentCase {
    const char* name;
    bool as_partial;
};

class EngineDownloadPresent : public EngineDownloadTest, public ::testing::WithParamInterface<PresentCase> {};

TEST_P(EngineDownloadPresent, CompleteFileNeedsNoRequest) {
    auto first = raw(nginx_->http_url() + "/files", kName, 1);
    auto second = raw(nginx_->http_url() + "/files", "blc07_guppi_60000_43200_TEST_0002.0000.raw", 2, 1000);
    fs::create_directories(config_->downloads());
    for (const auto& f : {first, second})
        fs::copy_file(nginx_->www() / f->file_name(),
                      config_->downloads() / (f->file_name() + (GetParam().as_partial ? ".partial" : "")));
    Engine engine(nullptr);
    EXPECT_EQ(run_step(engine, ODAFileSet{first, second}), DownloadResult::SUCCESS);
    EXPECT_EQ(nginx_->requests().size(), 0u);
    for (const auto& f : {first, second}) {
        EXPECT_TRUE(fs::exists(config_->downloads() / f->file_name()));
        EXPECT_FALSE(fs::exists(config_->downloads() / (f->file_name() + ".partial")));
    }
    // Files that are not transferred still count in full: 200000 + 1000 = 201000 for both the done
    // and the total bytes.
    EXPECT_EQ(engine.progress_download.bytes_done, kSize + 1000);
    EXPECT_EQ(engine.progress_download.total_bytes, kSize + 1000);
    // The index counts from zero, so after two files it rests on 1.
    EXPECT_EQ(engine.progress_download.file_index, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineDownloadPresent,
                         ::testing::Values(PresentCase{"target", false}, PresentCase{"full_partial", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineDownloadTest, CutTransferIsResumedByTheNextAttempt) {
    // Here raw() is called for the file it puts on disk. The bytes are read into memory and served
    // by the stub, because nginx does not cut a transfer on demand.
    const auto bytes = test::read_file_text(nginx_->www() / raw(nginx_->http_url() + "/files")->file_name());
    // The handler holds bytes by reference. They are declared before the server and so outlive it.
    test::LoopbackHttpStub server([&](const test::StubRequest& request) {
        test::StubResponse response;
        const auto range = request.headers.find("range");
        if (range == request.headers.end()) {
            response.body = bytes;
            // The full body of 200000 bytes is set but the connection closes after 60000, which
            // the client sees as a broken transfer and not as a short file.
            response.close_after_body_bytes = 60000;
            return response;
        }
        // Dropping the six characters of "bytes=" leaves "60000-", and stoul stops at the dash,
        // giving 60000. The answer then carries "bytes 60000-199999/200000", whose end is
        // inclusive and therefore size minus one.
        const auto start = std::stoul(range->second.substr(6));
        response.status = 206;
        response.body = bytes.substr(start);
        response.headers["Content-Range"] = fmt::format("bytes {}-{}/{}", start, bytes.size() - 1, bytes.size());
        return response;
    });
    auto file = raw(server.endpoint() + "/files");
    Engine engine(nullptr);
    EXPECT_EQ(run_step(engine, ODAFileSet{file}), DownloadResult::SUCCESS);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.count("range"), 0u);
    // This offset shows that the first attempt's bytes were kept and that the second went on from
    // them.
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=60000-");
    EXPECT_EQ(test::read_file_text(config_->downloads() / kName), bytes);
    EXPECT_EQ(engine.progress_download.bytes_done, engine.progress_download.total_bytes.load());
}

// ---------------------------------------------------------------- bodies past the listed size

struct OverrunCase {
    const char* name;
    std::size_t resumed_from;  // bytes of the right file already in the partial file
    bool listed_bytes_first;   // the endless body starts with the listed file
    DownloadResult expected;
    int requests;
};

class EngineDownloadOverrun : public EngineDownloadTest, public ::testing::WithParamInterface<OverrunCase> {};

// The step must end by itself although no answer ever does. If the first 200000 bytes are the
// listed file, the cut partial file is complete and one request is enough. If they are other
// bytes, the partial file is dropped, and each of the three attempts starts again without a range.
TEST_P(EngineDownloadOverrun, StopsAtTheListedSize) {
    const auto& c = GetParam();
    auto file = raw(nginx_->http_url() + "/files");
    const auto listed = test::read_file_text(nginx_->www() / kName);
    // Made with the same size but another seed, so only the content tells it from the listed file.
    const auto junk = test::read_file_text(nginx_->www() / raw(nginx_->http_url() + "/files",
                                                                "blc07_guppi_60000_43200_TEST_0009.0000.raw", 9)
                                                                ->file_name());
    const auto& body = c.listed_bytes_first ? listed : junk;
    // Every answer goes on for ever: only the client can end it.
    test::LoopbackHttpStub server([&](const test::StubRequest& request) {
        test::StubResponse response;
        response.endless = true;
        const auto range = request.headers.find("range");
        if (range == request.headers.end()) {
            response.body = body;
            return response;
        }
        const auto start = std::stoul(range->second.substr(6));
        response.status = 206;
        response.body = body.substr(start);
        // The header states the honest range, for example 70000-199999/200000, while the body runs
        // past it: the limit has to come from the bytes received and not from what the server
        // announces.
        response.headers["Content-Range"] = fmt::format("bytes {}-{}/{}", start, kSize - 1, kSize);
        return response;
    });
    // The entry was made for nginx, which put the file on disk and set its size and digest. Only
    // the link is turned to the stub.
    file->downlink_link = server.endpoint() + "/files/" + kName;
    const auto target = config_->downloads() / kName;
    const auto partial = target.string() + ".partial";
    if (c.resumed_from > 0) {
        fs::create_directories(config_->downloads());
        test::write_file_text(partial, listed.substr(0, c.resumed_from));
    }
    Engine engine(nullptr);
    test::ScopedLogCapture log("Engine", spdlog::level::info);
    EXPECT_EQ(run_step(engine, ODAFileSet{file}), c.expected);

    EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.requests));
    EXPECT_TRUE(log.contains("Download stopped: the server sent more than the 200000 bytes listed for " +
                             file->downlink_link))
        << log.text();
    // Bytes past the limit must not show in the progress either, even in the attempts that fail.
    EXPECT_LE(engine.progress_download.bytes_done, kSize);
    if (c.expected == DownloadResult::SUCCESS) {
        // Cut at the listed size, the body was the file: the next attempt takes it without a transfer.
        EXPECT_EQ(test::read_file_text(target), listed);
        EXPECT_FALSE(fs::exists(partial));
    } else {
        // Nothing of the body matched the listed file: no partial file is kept.
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(partial));
        const auto error = engine.current_error_text();
        EXPECT_EQ(error.substr(error.find_last_of('\n') + 1),
                  "the server sent more than the 200000 bytes the archive lists");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineDownloadOverrun,
                         ::testing::Values(OverrunCase{"listed_file_then_more", 0, true, DownloadResult::SUCCESS, 1},
                                           OverrunCase{"resumed_then_more", 70000, true, DownloadResult::SUCCESS, 1},
                                           OverrunCase{"endless_other_bytes", 0, false,
                                                       DownloadResult::SIZE_MISMATCH, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the callback directly, so it needs no server. With a limit of 1000, 900 bytes on disk
// leave room for 100: of 200 given, 100 are taken, the file ends at 1000 and overrun is set.
// Exactly 1000 is no overrun. A count below the one given is how a write callback makes libcurl
// end the transfer.
TEST(EngineDownloadCallback, BodyIsCutAtTheExpectedSize) {
    struct Case {
        std::uint64_t already;   // bytes in the partial file
        std::size_t given;       // bytes handed to the callback
        std::size_t taken;       // bytes it reports as taken
        std::uint64_t written;   // bytes in the file afterwards
        bool overrun;
    } cases[] = {{0, 100, 100, 100, false}, {0, 1000, 1000, 1000, false}, {0, 1001, 1000, 1000, true},
                 {900, 200, 100, 1000, true}, {1000, 1, 0, 1000, true}};
    for (const auto& c : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::vector<char> existing(c.already, 'a');
        // Leaves the file position at the end of the existing bytes, so the callback's data
        // follows them and ftell below gives the file's total length.
        std::fwrite(existing.data(), 1, existing.size(), file);
        DownloadContext context;
        context.partial_file = file;
        context.partial_size = c.already;
        context.expected_size = 1000;
        // No response headers arrive in this test, so both flags are set by hand to stand for an
        // accepted answer whose body is to be stored.
        context.response_checked = true;
        context.keep_body = true;
        std::vector<char> data(c.given, 'x');
        EXPECT_EQ(download_write_callback(data.data(), 1, data.size(), &context), c.taken) << c.already << "+" << c.given;
        std::fflush(file);
        EXPECT_EQ(static_cast<std::uint64_t>(std::ftell(file)), c.written) << c.already << "+" << c.given;
        EXPECT_EQ(context.overrun, c.overrun) << c.already << "+" << c.given;
        std::fclose(file);
    }
}

// Writes to /dev/full fail as on a disk with no space left, and the callback has to pass that on
// as a short count.
TEST(EngineDownloadCallback, FullDiskGivesAShortCount) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "/dev/full is not available";
    DownloadContext context;
    context.partial_file = full;
    context.response_checked = true;
    context.keep_body = true;
    // One mebibyte is far more than a stdio buffer holds, so the failure shows in the write
    // itself. A few bytes would only be buffered and reported as written.
    std::vector<char> data(1 << 20, 'x');
    EXPECT_LT(download_write_callback(data.data(), 1, data.size(), &context), data.size());
    std::fclose(full);

    // After a stop request nothing is taken.
    DownloadContext stopped;
    stopped.abort = true;
    // This context was given no partial file, so the abort flag has to be looked at before
    // anything is written.
    EXPECT_EQ(download_write_callback(data.data(), 1, 16, &stopped), 0u);
}

// ---------------------------------------------------------------- the cloud's say

class EngineDownloadCloudTest : public EngineDownloadTest {
protected:
    void SetUp() override {
        EngineDownloadTest::SetUp();
        // A skip in the base SetUp comes back here as a normal return. Without this check the
        // peers would be started for a test that will not run.
        if (IsSkipped()) return;
        peers_ = std::make_unique<test::CloudPeers>();
    }
    std::unique_ptr<test::CloudPeers> peers_;
};

TEST_F(EngineDownloadCloudTest, TransferIsAnnouncedSummarisedAndClosed) {
    auto file = raw(nginx_->http_url() + "/files");
    Engine engine(peers_->login());
    EXPECT_EQ(run_step(engine, ODAFileSet{file}), DownloadResult::SUCCESS);
    const auto messages = peers_->throttle_messages();
    std::vector<std::string> types;
    for (const auto& m : messages) types.push_back(m.value("type", ""));
    EXPECT_EQ(types, (std::vector<std::string>{"active", "summary", "inactive"}));
    const auto run_uuid = Config::config_struct()->server.run_uuid;
    // All messages of one transfer carry the same id, made of the run's uuid and the download's
    // own id, which ties the summary to its opening and closing messages.
    for (const auto& m : messages)
        EXPECT_EQ(m.value("id", ""), fmt::format("{}-{}", run_uuid, engine.progress_download.download_id.load()));
    // The comparison of the types above does not end the test when it fails, so the count is
    // asserted before the messages are indexed.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["restart"], true);
    EXPECT_EQ(messages[1]["url"], file->downlink_link);
    EXPECT_EQ(messages[1]["host"], nginx_->http_url().substr(7));
    EXPECT_EQ(messages[1]["http_code"], 200);
    EXPECT_EQ(messages[1]["curl_code"], 0);
    EXPECT_EQ(messages[1]["bytes_delta"], 0);
    EXPECT_EQ(messages[1]["md5"], "");
    EXPECT_TRUE(messages[2]["download_rate"].is_number());
}

struct RefusalCase {
    // The switch is described by two flags, for being there and for holding the right value, so
    // that a missing and a wrong one are tried apart: both end in PREVENTED. THROTTLED needs a
    // correct switch, so that the throttle's answer is what decides.
    const char* name;
    bool switch_present;
    bool switch_right;
    bool throttle_refuses;
    DownloadResult expected;
};

class EngineDownloadRefusal : public EngineDownloadCloudTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EngineDownloadRefusal, EndsTheStepBeforeAnyTransfer) {
    const auto& c = GetParam();
    peers_->set_switch(c.switch_present, c.switch_right);
    if (c.throttle_refuses)
        peers_->set_throttle_answer([](const nlohmann::json&) {
            // The status here is "refused" and in the turn-off test "busy"; the step takes both as
            // a no.
            return nlohmann::json{{"status", "refused"}, {"message", "too many downloads"}};
        });
    auto file = raw(nginx_->http_url() + "/files");
    Engine engine(peers_->login());
    EXPECT_EQ(run_step(engine, ODAFileSet{file}), c.expected);
    EXPECT_EQ(nginx_->requests().size(), 0u);
    EXPECT_FALSE(fs::exists(config_->downloads() / kName));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDownloadRefusal,
    ::testing::Values(RefusalCase{"missing_switch", false, true, false, DownloadResult::PREVENTED},
                      RefusalCase{"wrong_switch", true, false, false, DownloadResult::PREVENTED},
                      RefusalCase{"throttle_refuses", true, true, true, DownloadResult::THROTTLED}),
    [](const auto& info) { return std::string(info.param.name); });

struct TurnOffCase {
    const char* name;
    bool throttle;  // the throttle starts refusing instead of the switch going away
    StopReason reason;
};

class EngineDownloadTurnOff : public EngineDownloadCloudTest, public ::testing::WithParamInterface<TurnOffCase> {};

// The step blocks this thread, so a second one withdraws the permission while bytes are flowing.
// The heartbeat notices at its next beat, and the transfer ends as STOPPED with a reason telling
// the switch from the throttle.
TEST_P(EngineDownloadTurnOff, HeartbeatStopsTheRunningTransfer) {
    const auto& c = GetParam();
    // Two million bytes over the slow location keep the transfer going long enough for a heartbeat
    // every 300 ms to come in before its end.
    auto file = raw(nginx_->http_url() + "/slow", kName, 1, 2000000);
    Engine engine(peers_->login());
    engine.set_heartbeat_interval(300ms);
    // Turned off once bytes arrive, so the checks before the transfer still allow it.
    const auto partial = config_->downloads() / (std::string(kName) + ".partial");
    std::thread turn_off([&] {
        EXPECT_TRUE(test::wait_until([&] {
            std::error_code missing;
            // Until the file exists, file_size returns the largest value of its type, which is
            // above 0, so the error code has to be checked as well. The overload taking one also
            // keeps an exception from leaving the thread.
            return fs::file_size(partial, missing) > 0 && !missing;
        }, 20s)) << "no bytes arrived";
        if (c.throttle) {
            peers_->set_throttle_answer(
                [](const nlohmann::json&) { return nlohmann::json{{"status", "busy"}, {"message", "enough"}}; });
        } else {
            peers_->set_switch(false);
        }
    });
    const auto result = run_step(engine, ODAFileSet{file});
    // Joined before any assertion that could return early: destroying a thread that was not joined
    // ends the whole program.
    turn_off.join();
    EXPECT_EQ(result, DownloadResult::STOPPED);
    EXPECT_EQ(engine.current_stop_reason(), c.reason);
    // The partial file stays after a stop, shorter than the full size, and nothing appears under
    // the final name.
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_LT(fs::file_size(partial), 2000000u);
    EXPECT_FALSE(fs::exists(config_->downloads() / kName));
    // The heartbeat ended at once with its closing message, before the transfer's summary.
    std::vector<std::string> types;
    for (const auto& m : peers_->throttle_messages()) types.push_back(m.value("type", ""));
    // The end of the list is read two entries back, which needs this minimum. The number of
    // "active" messages depends on timing, so only the first and the last two entries are
    // compared.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "active");
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"inactive", "summary"}));
    // The step's own ending must not send a second closing message after the heartbeat has sent
    // one.
    EXPECT_EQ(std::count(types.begin(), types.end(), "inactive"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineDownloadTurnOff,
                         ::testing::Values(TurnOffCase{"switch_deleted", false, StopReason::PREVENT_SWITCH},
                                           TurnOffCase{"throttle_refuses", true, StopReason::THROTTLE_SWITCH}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
