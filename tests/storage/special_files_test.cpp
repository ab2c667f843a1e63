// The collection readers in a folder that others can put things into: a named pipe in
// place of a collection file is refused at once with a message that names it, instead of
// holding the reader until some writer comes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/regular_file.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/whole_file.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/named_pipe.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using storage_test::CapturingLogger;
using storage_test::keyed_record;
using storage_test::ScratchDir;

// Runs each collection reader on a path where a named pipe stands and expects a NotARegularFile
// exception within a time limit. A case supplies two functions: one gives the path where the test
// creates the pipe, the other calls the reader. Both must lead to the same file, or the reader
// would meet a missing file instead of the pipe. Each run has its own scratch folder, record and
// logger.
struct Case {
    const char* name;
    // The file the reader takes, for a record in `folder`.
    std::function<std::string(const std::string& folder, const TMCMetadata& record)> file;
    // Reads it as the programs do.
    std::function<void(const std::string& folder, const std::shared_ptr<TMCMetadata>& record,
                       const std::shared_ptr<spdlog::logger>& log)>
        read;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class SpecialCollectionFile : public ::testing::TestWithParam<Case> {};

TEST_P(SpecialCollectionFile, NamedPipeIsRefusedAtOnceWithItsName) {
    const Case& c = GetParam();
    ScratchDir dir;
    CapturingLogger log;
    const auto record = keyed_record();
    const std::string folder = dir.path().string();
    const fs::path file = c.file(folder, *record);
    // The pipe has to exist before the read starts, and nothing in the test opens it for writing.
    test::make_named_pipe(file);

    std::string refusal;
    // Opening a pipe for reading normally blocks until a writer appears, so the read runs under a
    // time limit. The assertion leaves the test when the limit is missed, so refusal is looked at
    // only after the read has ended.
    ASSERT_TRUE(test::ends_within(
        [&] {
            try {
                c.read(folder, record, log.logger());
            } catch (const NotARegularFile& e) {
                refusal = e.what();
            }
        },
        test::kRefusalLimit, {file}))
        << log.text();
    // If the reader returns normally, refusal is still empty and this comparison fails; the log
    // then shows what the reader reported instead.
    EXPECT_EQ(refusal, "File " + file.string() + " is a named pipe, not a regular file") << log.text();
    EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo) << "the pipe is left where it was";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, SpecialCollectionFile,
    ::testing::Values(
        Case{"WholeFile", [](const std::string& f, const TMCMetadata&) { return f + "/any.bin"; },
             [](const std::string& f, const auto&, const auto& log) { read_whole_file(f + "/any.bin", *log); }},
        Case{"CollectionDetails", [](const std::string& f, const TMCMetadata& r) { return tmc_path(f, r.basename); },
             [](const std::string& f, const auto& r, const auto& log) {
                 read_collection_details(tmc_path(f, r->basename), log);
             }},
        Case{"Checkpoint", [](const std::string& f, const TMCMetadata& r) { return chk_path(f, r.basename); },
             [](const std::string& f, const auto& r, const auto& log) {
                 std::vector<std::uint8_t> buffer;
                 // load_checkpoint takes the folder and works out the file name from the record,
                 // so this case depends on it choosing the same path as chk_path.
                 load_checkpoint(f, r, buffer, log);
             }},
        Case{"TileIndex", [](const std::string& f, const TMCMetadata& r) { return tmm_path(f, r.basename, false); },
             [](const std::string& f, const auto& r, const auto& log) {
                 loadTMM(tmm_path(f, r->basename, false), false, log, 0, "");
             }},
        Case{"Digest", [](const std::string& f, const TMCMetadata& r) { return tms_path(f, r.basename, 0, false); },
             [](const std::string& f, const auto& r, const auto&) {
                 // A missing file makes blake3_file_hex return an empty text, but a pipe has to
                 // raise the exception.
                 blake3_file_hex(tms_path(f, r->basename, 0, false));
             }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
