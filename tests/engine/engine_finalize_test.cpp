// The finalize step on a small collection that stage 3 has just finished in the prep
// folder: every tile proven, the data moved, fresh public index, details and uuid files;
// and the clean-up of a collection's earlier prep files.

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "server/engine/engine.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/pyramid/tiler_n.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/file_contents.h"
#include "tests/support/level0_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Builds a small finished collection in a temporary prep folder and runs the engine's finalize
// step on it directly, without starting a job. SetUp writes the level 0 grid, lets TilerN make the
// levels above it, then adds the uuid file and two fragments before it creates the engine. Tests
// then damage, move or remove files, call finalize() and compare the prep and public folders, the
// log, the shared record_ or the exception text. Tests with a table of cases wipe the folder and
// call SetUp again for each case, so changes to record_ or engine_ have to come after that call.
class EngineFinalize : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // The grid spans 3 by 5 tiles, so level 0 holds 15; the first test relies on this number
        // to tell that higher levels were published too.
        record_ = test::write_level0_collection(prep(), test::level0_grid(0, 3, 0, 5), TileSize{8, 4});
        StageProgress progress;
        TilerN(record_, prep().string(), 1.0f).process(progress);
        // Taken from the record before the lines below, because the uuid path, the fragment name
        // and engine() all read id_.
        id_ = record_->basename;
        test::write_file_text(uuid_path(prep().string(), id_), record_->uuid);
        fs::create_directories(prep() / kFragmentedDirName);
        // Two fragments that differ only in their collection name: clean-up has to delete the
        // first and leave "other-0.tms" alone.
        test::write_file_text(prep() / kFragmentedDirName / (id_ + "-0.tms"), "fragment");
        test::write_file_text(prep() / kFragmentedDirName / "other-0.tms", "other");
        engine_ = engine(nullptr);
    }

    // Fills in by hand the folders and the collection id, since these tests never call
    // Engine::start. It reads id_ at the time of the call, so SetUp must have set it. A null
    // authenticator gives the local-only engine; the refused put case passes a logged-in one
    // instead.
    std::unique_ptr<Engine> engine(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
        auto e = std::make_unique<Engine>(std::move(authenticator));
        e->prep_dir = prep().string();
        e->public_dir = pub().string();
        e->job.collection_id = id_;
        return e;
    }

    // Goes through EngineTestAccess to run this one step on the test's own thread, which is why
    // the tests can catch its exceptions directly.
    void finalize() { EngineTestAccess::finalize_and_cleanup(*engine_, record_); }

    fs::path prep() const { return dir_.path() / "prep"; }
    fs::path pub() const { return dir_.path() / "public"; }

    // IQ tiles in the prep folder: a data file and its index, with the record's hash.
    void add_iq_tiles() {
        record_->enableIQ = true;
        // The record and the job each carry their own IQ switch, and both are turned on here so
        // that they agree.
        engine_->job.enable_iq = true;
        auto tiles = std::make_shared<IQMetadatumSet>();
        std::ofstream data(iqs_path(prep().string(), id_, 0, false), std::ios::binary);
        // Running start of the next tile. The three tiles have 100, 101 and 102 bytes, so they
        // start at 0, 100 and 201 and the file ends at 303.
        std::uint64_t offset = 0;
        for (int i = 0; i < 3; ++i) {
            // Each tile has its own length and its own letter, so a mixed-up offset or index entry
            // gives a different hash.
            const std::string bytes(100 + i, static_cast<char>('a' + i));
            data << bytes;
            Bytes32 digest{};
            blake3_hash(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest);
            tiles->insert(std::make_shared<IQMetadatum>(i, 0, 0, 0, offset, bytes.size(), 0, digest));
            offset += bytes.size();
        }
        // Closing flushes the buffered bytes to disk; finalize opens the file by its path and
        // would otherwise find it short.
        data.close();
        // The last argument receives the hash of the written index, so the record vouches for
        // exactly this file.
        ASSERT_TRUE(write_metadata_file(iqm_path(prep().string(), id_, false), tiles, nullptr, &record_->iqmHash));
    }

    // Declared first and therefore destroyed last, after engine_, whose prep and public folders
    // lie inside it.
    test::TempDir dir_;
    std::shared_ptr<TMCMetadata> record_;
    std::string id_;
    std::unique_ptr<Engine> engine_;
};

TEST_F(EngineFinalize, PublicFolderHoldsTheCollection) {
    // The capture has to exist before finalize() runs, because the last check of this test reads
    // what the step logged.
    test::ScopedLogCapture log("Engine");
    finalize();
    for (const auto& name : {id_ + ".tmc", id_ + ".uuid", id_ + ".tmm", id_ + "-0.tms"})
        EXPECT_TRUE(fs::exists(pub() / name)) << name;
    EXPECT_FALSE(fs::exists(prep() / (id_ + ".uuid")));
    EXPECT_FALSE(fs::exists(prep() / (id_ + "-0.tms")));
    EXPECT_TRUE(fs::exists(prep() / (id_ + ".tmm"))) << "the prep index stays";

    // The public index is in tz, fz, ti, fi order and its hash is the record's.
    const auto bytes = test::read_file_bytes(pub() / (id_ + ".tmm"));
    // A whole number of records is required before the loop, since copy_n always takes a full
    // record and would run past the end of a truncated file.
    ASSERT_EQ(bytes.size() % kMetadatumRecordBytes, 0u);
    std::vector<std::shared_ptr<TelMetadatum>> records;
    for (std::size_t at = 0; at < bytes.size(); at += kMetadatumRecordBytes) {
        MetadatumRecord record{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kMetadatumRecordBytes, record.begin());
        records.push_back(TelMetadatum::from_record(record));
    }
    // An empty file would pass the remainder check above, so this also guarantees that
    // records.back() further down has an element.
    ASSERT_GT(records.size(), 15u) << "level 0 and the pyramid above it";
    for (std::size_t i = 1; i < records.size(); ++i) {
        const auto& a = *records[i - 1];
        const auto& b = *records[i];
        // The strict comparison rejects duplicates as well as wrong order: two records with the
        // same four values would fail here.
        EXPECT_TRUE(std::tie(a.tz, a.fz, a.ti, a.fi) < std::tie(b.tz, b.fz, b.ti, b.fi)) << i;
    }
    const auto details = read_collection_details(tmc_path(pub().string(), id_), nullptr);
    ASSERT_TRUE(details && details->metadata);
    // The hash is computed afresh from the published file, which ties the public details to the
    // index lying beside them.
    EXPECT_EQ(details->metadata->tmmHash, blake3_file_hex((pub() / (id_ + ".tmm")).string()));
    // Sorting by tz first puts the largest time zoom at the end. The frequency zoom of that last
    // record is the overall maximum only because the top of this pyramid is highest in both
    // directions.
    EXPECT_EQ(details->metadata->maxTimeZoom, records.back()->tz);
    EXPECT_EQ(details->metadata->maxFreqZoom, records.back()->fz);
    EXPECT_EQ(test::read_file_text(pub() / (id_ + ".uuid")), record_->uuid);

    EXPECT_FALSE(fs::exists(prep() / kFragmentedDirName / (id_ + "-0.tms")));
    EXPECT_TRUE(fs::exists(prep() / kFragmentedDirName / "other-0.tms"));
    std::vector<std::uint8_t> buffer;
    const auto* checkpoint = load_checkpoint(prep().string(), record_, buffer, nullptr);
    // Fatal, as the next line dereferences the pointer; the finalize section gets the same check
    // because it can be null by itself.
    ASSERT_NE(checkpoint, nullptr);
    EXPECT_EQ(checkpoint->kind(), 3);
    ASSERT_NE(checkpoint->finalize(), nullptr);
    EXPECT_EQ(checkpoint->finalize()->tmcInClear(), 2);
    EXPECT_EQ(engine_->progress_finalize.file_count.load(), 1);
    EXPECT_TRUE(log.contains("Local resources only")) << log.text();
}

TEST_F(EngineFinalize, FlippedTileByteStopsBeforeAnythingMoves) {
    const auto tiles = loadTMM(tmm_path(prep().string(), id_, false), false, nullptr, 0, "");
    // Taking a tile from the middle of the index shows that validation goes beyond the first tile.
    const auto& middle = *std::next(tiles->begin(), static_cast<std::ptrdiff_t>(tiles->size() / 2));
    {
        std::fstream data(tms_path(prep().string(), id_, 0, false), std::ios::in | std::ios::out | std::ios::binary);
        data.seekg(static_cast<std::streamoff>(middle->startBytes + middle->sizeBytes / 2));
        // peek() reads the byte without consuming it, and XOR with 1 changes it whatever its value
        // was, for example 0x40 to 0x41. The seekp that follows is needed even though the offset
        // is the same, because a file stream must be repositioned between reading and writing.
        const char byte = static_cast<char>(data.peek() ^ 0x01);
        data.seekp(static_cast<std::streamoff>(middle->startBytes + middle->sizeBytes / 2));
        data.put(byte);
    }
    try {
        finalize();
        ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& e) {
        // The exact text shows that the tile hashes stopped the step. The checks below then prove
        // the order: validation comes before the data file is moved and before public details are
        // written.
        EXPECT_EQ(std::string(e.what()), ".tms hashes failed validation");
    }
    EXPECT_TRUE(fs::exists(prep() / (id_ + "-0.tms")));
    EXPECT_FALSE(fs::exists(pub() / (id_ + "-0.tms")));
    EXPECT_FALSE(fs::exists(pub() / (id_ + ".tmc")));
}

// An index that no hash vouches for (the record holds no tmmHash) may claim any byte
// range: a range outside its data file fails the validation before a buffer is sized for it.
TEST_F(EngineFinalize, IndexRangeOutsideItsDataFileIsRefusedBeforeReading) {
    using Range = std::pair<std::uint64_t, std::uint64_t>;  // start and size
    struct Case {
        const char* name;
        bool iq;
        // New range of one record, given the data file's length.
        std::function<Range(std::uint64_t)> range;
    };
    // The ranges break the limit in different ways. With a file of 1000 bytes, StartPastTheEnd
    // claims byte 1008, while OverTheEnd starts inside at 996 and ends at 1004, so testing the
    // start alone would miss it. The two huge sizes start inside the file as well.
    const std::vector<Case> cases = {
        {"HugeSize", false, [](std::uint64_t) { return Range{0, kMaxTileBytes}; }},
        {"StartPastTheEnd", false, [](std::uint64_t length) { return Range{length + 8, 1}; }},
        {"OverTheEnd", false, [](std::uint64_t length) { return Range{length - 4, 8}; }},
        {"IqHugeSize", true, [](std::uint64_t) { return Range{16, kMaxTileBytes}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        SetUp();
        std::string data_file;
        if (c.iq) {
            add_iq_tiles();
            data_file = iqs_path(prep().string(), id_, 0, false);
            const std::string index = iqm_path(prep().string(), id_, false);
            const auto tiles = loadIQM(index, false, nullptr, 0, "");
            auto damaged = std::make_shared<IQMetadatumSet>();
            for (const auto& t : *tiles) {
                // Only the tile with ti 1 gets the false range; the others keep their true ones,
                // so the failure can come from nothing else.
                const Range r = t->ti == 1 ? c.range(fs::file_size(data_file)) : Range{t->startBytes, t->sizeBytes};
                damaged->insert(
                    std::make_shared<IQMetadatum>(t->ti, t->fi, t->fes, t->ci, r.first, r.second, t->file, t->hash));
            }
            ASSERT_TRUE(write_metadata_file(index, damaged, nullptr, nullptr));
            // The rewritten index no longer matches the hash stored by add_iq_tiles. With the hash
            // cleared, the step gets as far as the range check instead of stopping at the index.
            record_->iqmHash.clear();
        } else {
            data_file = tms_path(prep().string(), id_, 0, false);
            const std::string index = tmm_path(prep().string(), id_, false);
            const auto tiles = loadTMM(index, false, nullptr, 0, "");
            const auto& middle = *std::next(tiles->begin(), static_cast<std::ptrdiff_t>(tiles->size() / 2));
            auto damaged = std::make_shared<TelMetadatumSet>();
            for (const auto& t : *tiles) {
                // This compares pointers, not tile contents: middle refers to an element of the
                // same set, so exactly one record matches.
                const Range r = t == middle ? c.range(fs::file_size(data_file)) : Range{t->startBytes, t->sizeBytes};
                damaged->insert(
                    std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, r.first, r.second, t->file, t->hash));
            }
            ASSERT_TRUE(write_metadata_file(index, damaged, nullptr, nullptr));
        }
        record_->tmmHash.clear();
        test::ScopedLogCapture log("Engine");
        try {
            finalize();
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.iq ? ".iqs hashes failed validation" : ".tms hashes failed validation");
        }
        // The message must name the file and its real length, so the length is read from disk
        // here.
        const std::string length = std::to_string(fs::file_size(data_file));
        EXPECT_TRUE(log.contains("lie outside data file " + data_file + " of " + length + " bytes")) << log.text();
        const std::string word = c.iq ? "iqs" : "tms";
        EXPECT_FALSE(log.contains("Failed to read file in validate " + word + ": bytes_read"))
            << "the bytes were read before the range was checked";
        EXPECT_FALSE(fs::exists(pub() / (id_ + ".tmc")));
    }
}

// A finalize that resumes after its data file was moved proves and keeps the public one.
TEST_F(EngineFinalize, PublicOnlyDataFileIsKept) {
    // The rename needs an existing target folder, and finalize has not run yet to create it. The
    // index stays in prep, so only the data file is in its final place.
    fs::create_directories(pub());
    fs::rename(prep() / (id_ + "-0.tms"), pub() / (id_ + "-0.tms"));
    const auto before = test::read_file_bytes(pub() / (id_ + "-0.tms"));
    test::ScopedLogCapture log("Engine");
    finalize();
    EXPECT_TRUE(log.contains("pub 0 exists and prep does not exist. Skip")) << log.text();
    EXPECT_EQ(test::read_file_bytes(pub() / (id_ + "-0.tms")), before);
    EXPECT_TRUE(fs::exists(pub() / (id_ + ".tmc")));
}

TEST_F(EngineFinalize, IqTilesFollowTheirIndex) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;  // empty: finalize succeeds
    };
    // The index may lie in prep or already in public, as after an interrupted run; only its
    // absence from both is an error.
    const std::vector<Case> cases = {
        {"PrepIndex", [] {}, ""},
        {"PublicIndexOnly",
         [&] {
             fs::create_directories(pub());
             fs::rename(iqm_path(prep().string(), id_, false), iqm_path(pub().string(), id_, false));
         },
         ""},
        {"NoIndex", [&] { fs::remove(iqm_path(prep().string(), id_, false)); }, "IQ metadata does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        SetUp();
        add_iq_tiles();
        c.arrange();
        try {
            finalize();
            // Reached only if nothing was thrown, so it fails for a case that expected an error.
            // An unexpected exception fails in the handler instead, where its text is compared
            // with the empty string.
            EXPECT_TRUE(c.error.empty()) << "finalize succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
            continue;
        }
        EXPECT_TRUE(fs::exists(pub() / (id_ + "-0.iqs")));
        // Checked against the public file in both successful cases, so the record, the index and
        // the public details must all hold one hash.
        EXPECT_EQ(record_->iqmHash, blake3_file_hex(iqm_path(pub().string(), id_, false)));
        const auto details = read_collection_details(tmc_path(pub().string(), id_), nullptr);
        ASSERT_TRUE(details && details->metadata);
        EXPECT_EQ(details->metadata->iqmHash, record_->iqmHash);
    }
}

TEST_F(EngineFinalize, FailuresToPublishFailTheStep) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // Lives outside the loop because the case's lambda fills it and returns before finalize() uses
    // the login.
    std::unique_ptr<test::CloudPeers> cloud;
    const std::vector<Case> cases = {
        // Logged in, but the key step's item is missing: the conditional update is refused.
        {"RefusedPut",
         [&] {
             cloud = std::make_unique<test::CloudPeers>();
             // The authenticator is handed over on construction, so the engine made by SetUp is
             // replaced, not changed.
             engine_ = engine(cloud->login());
         },
         "Failed to save .tmc details to DynamoDB in finalize"},
        {"PublicFolderIsAFile", [&] { test::write_file_text(pub(), "not a folder"); }, "public"},
        {"PublicIndexCannotBeWritten",
         [&] { fs::create_directories(pub() / (id_ + ".tmm")); },
         "Failed to write " + tmm_path(pub().string(), id_, false)},
        {"NoUuidFile", [&] { fs::remove(uuid_path(prep().string(), id_)); }, "UUID file does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        SetUp();
        c.arrange();
        try {
            finalize();
            ADD_FAILURE() << "no error raised";
        } catch (const std::exception& e) {
            // A search for a part of the text, since a file system error wraps the path in wording
            // of its own.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // The uuid file is looked for only after the public details are written.
        if (fs::is_directory(pub()) && std::string(c.name) != "NoUuidFile")
            EXPECT_FALSE(fs::exists(pub() / (id_ + ".tmc")));
    }
}

TEST_F(EngineFinalize, ForceCleanRemovesOnlyThisCollectionsFiles) {
    // These add temporary, IQ and foreign files to what SetUp left. The foreign ones have the same
    // endings, so deleting by extension alone would show up.
    for (const auto& name : {id_ + ".chk.tmp", id_ + ".tmc.tmp", id_ + "-0.iqs", id_ + ".iqm", std::string("other.tmc"),
                             std::string("other-0.tms")})
        test::write_file_text(prep() / name, "x");
    fs::create_directories(prep() / (id_ + "_folder"));
    engine_->force_clean(prep().string(), id_);

    std::vector<std::string> left;
    // Recursive, so that the fragments folder is checked too: this collection's fragment must be
    // gone and the other one still there.
    for (const auto& entry : fs::recursive_directory_iterator(prep()))
        left.push_back(fs::relative(entry.path(), prep()).string());
    std::sort(left.begin(), left.end());
    // Listed in sorted order: "other-0.tms" precedes "other.tmc" because '-' sorts before '.', and
    // the first entry relies on id_ sorting before "fragmented".
    const std::vector<std::string> expected{id_ + "_folder", "fragmented", "fragmented/other-0.tms", "other-0.tms",
                                            "other.tmc"};
    EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace telmora
