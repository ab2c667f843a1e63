// The checkpoint file: enciphered root table of every kind, and what readers get back.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "common/storage/cipher.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/collection_files.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/file_contents.h"

namespace telmora {
namespace {

using storage_test::CapturingLogger;
using storage_test::keyed_record;
using storage_test::ScratchDir;

// Saves FlatBuffers checkpoints with save_checkpoint, reads them back with load_checkpoint and
// compares the fields. Loading fails in two ways: a missing, empty or unverifiable file gives null
// and a warning, while a file that cannot be deciphered throws. A failed save throws and leaves
// what stood at the path. The root that load returns is a view into the caller's buffer, so the
// buffer must outlive it unchanged. The layout test pins slots and struct sizes, on which the
// reading of existing files depends.
TEST(CheckpointLayout, FieldSlotsAreFixed) {
    // A slot is 4 plus twice the field's place in the schema: kind is field 0 at 4, finalize is
    // field 4 at 12. A field inserted ahead of others would move their slots, and files already
    // written would be read wrongly.
    EXPECT_EQ(fb::Checkpoint::VT_KIND, 4);
    EXPECT_EQ(fb::Checkpoint::VT_FINALIZE, 12);
    EXPECT_EQ(fb::Level0Checkpoint::VT_PROGRESS, 16);
    EXPECT_EQ(fb::Level0Checkpoint::VT_STARTTIME, 20);
    EXPECT_EQ(fb::Level0Checkpoint::VT_MINFREQHZ, 22);
    EXPECT_EQ(fb::Level0Checkpoint::VT_GUPPIBLOCK, 32);
    EXPECT_EQ(fb::Level0Checkpoint::VT_BATCHROWS, 46);
    EXPECT_EQ(fb::Level0Checkpoint::VT_IQMHASH, 50);
    EXPECT_EQ(fb::MergeCheckpoint::VT_IQMHASH, 8);
    EXPECT_EQ(fb::LevelNCheckpoint::VT_TOPTILE, 10);
    EXPECT_EQ(fb::LevelNCheckpoint::VT_MAXPILESIZE, 14);
    EXPECT_EQ(fb::LevelNCheckpoint::VT_RESERVED, 16);
    // Structs are stored inline with no table of slots, so their size is itself part of the
    // format.
    static_assert(sizeof(fb::PrecTime) == 16 && sizeof(fb::BlockPosition) == 16);
    static_assert(sizeof(fb::TileKey) == 32 && sizeof(fb::PileBounds) == 32);
}

struct KindCase {
    const char* name;
    // Must end with Finish(), because the test takes the size and bytes of the finished buffer
    // straight afterwards.
    std::function<void(flatbuffers::FlatBufferBuilder&)> build;
    std::function<void(const fb::Checkpoint&)> check;
    // Prints the case by name, found through its argument type. Otherwise GoogleTest would dump
    // the bytes of the struct.
    friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

class CheckpointKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(CheckpointKinds, RoundTripThroughTheEnciphereredFile) {
    ScratchDir dir;
    const auto record = keyed_record();
    const std::string prep = dir.file("jobs/prep");  // created by the save
    flatbuffers::FlatBufferBuilder builder(kCheckpointBuilderInitialBytes);
    GetParam().build(builder);
    CapturingLogger log;
    save_checkpoint(prep, record, builder, log.logger());

    const std::string path = chk_path(prep, record->basename);
    // The padding adds 1 to 16 bytes, a whole block when the size is already a multiple of 16. 40
    // bytes become (2 + 1) * 16 = 48, and 32 bytes also become (2 + 1) * 16 = 48.
    EXPECT_EQ(std::filesystem::file_size(path), (builder.GetSize() / 16 + 1) * 16);
    EXPECT_TRUE(test::temporaries_beside(path).empty());

    std::vector<std::uint8_t> buffer;
    const fb::Checkpoint* root = load_checkpoint(prep, record, buffer, log.logger());
    ASSERT_NE(root, nullptr) << log.text();
    // Equal in length as well as content, so the cipher's padding must be gone from what the
    // reader gets.
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(builder.GetBufferPointer(),
                                                builder.GetBufferPointer() + builder.GetSize()));
    GetParam().check(*root);
    // The logger has collected the messages of both the save and the load, so neither may print
    // the key or the IV.
    EXPECT_FALSE(log.contains(bytes32_to_hex(record->encryption_key)));
    EXPECT_FALSE(log.contains(bytes16_to_hex(record->encryption_iv)));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CheckpointKinds,
    ::testing::Values(
        KindCase{"PrepTmc",
                 [](auto& b) { b.Finish(fb::CreateCheckpoint(b, static_cast<std::int8_t>(CheckpointKind::PrepTmc))); },
                 [](const fb::Checkpoint& c) {
                     EXPECT_EQ(c.kind(), -2);
                     // This kind carries no table of its own. FlatBuffers returns null for a table
                     // field that was not written.
                     EXPECT_EQ(c.level0(), nullptr);
                     EXPECT_EQ(c.merge(), nullptr);
                     EXPECT_EQ(c.levelN(), nullptr);
                     EXPECT_EQ(c.finalize(), nullptr);
                 }},
        KindCase{"Level0",
                 [](auto& b) {
                     const std::vector<std::uint8_t> spectra(10 * 4 * 6, 7);
                     // Strings, vectors and inner tables have to be finished before the table that
                     // refers to them is started, which is why everything is made ahead of
                     // CreateLevel0Checkpoint.
                     const auto spectra_table = fb::CreateMatData(b, b.CreateVector(spectra));
                     const std::vector<flatbuffers::Offset<fb::MatData>> iq{
                         fb::CreateMatData(b, b.CreateVector(std::vector<std::uint8_t>(10 * 8 * 6, 1))),
                         fb::CreateMatData(b, b.CreateVector(std::vector<std::uint8_t>(10 * 8 * 6, 2)))};
                     const auto iq_vector = b.CreateVector(iq);
                     const auto guppi = fb::CreateFilePosition(b, b.CreateString("/raw/blc_guppi_1.raw"), 123456);
                     const auto tms = fb::CreateFilePosition(b, b.CreateString("/prep/fragmented/x-0.tms"), 999);
                     const auto tmm = fb::CreateFilePosition(b, b.CreateString("/prep/fragmented/x.tmm"), 880);
                     const auto tmm_hash = b.CreateString(std::string(64, 'c'));
                     const auto iqm_hash = b.CreateString("");
                     const fb::PrecTime start(1755608709, 0.125);
                     const fb::BlockPosition block(2, 17);
                     // The arguments are positional, in schema order. A zero offset leaves its
                     // field out, and so iqsFile() reads back as null below.
                     const auto level0 = fb::CreateLevel0Checkpoint(
                         b, false, 3, 40, 8, false, 12, 1.5e9, 4096, &start, 1.4e9, 6, spectra_table, iq_vector, guppi,
                         &block, tms, 0, tmm, 0, 0, 0, 10, tmm_hash, iqm_hash);
                     b.Finish(fb::CreateCheckpoint(b, 0, level0));
                 },
                 [](const fb::Checkpoint& c) {
                     EXPECT_EQ(c.kind(), 0);
                     const fb::Level0Checkpoint* l0 = c.level0();
                     ASSERT_NE(l0, nullptr);
                     EXPECT_EQ(l0->groupIndex(), 3u);
                     EXPECT_EQ(l0->currentTimeIndex(), 12u);
                     EXPECT_EQ(l0->progress(), 1.5e9);
                     EXPECT_EQ(l0->minFreqHz(), 1.4e9);
                     EXPECT_EQ(l0->startTime()->seconds(), 1755608709);
                     // Exact comparison is right for these doubles: they are stored bit for bit
                     // and not computed again.
                     EXPECT_EQ(l0->startTime()->fraction(), 0.125);
                     // 10 * 4 * 6 = 240 bytes, as built above.
                     EXPECT_EQ(l0->spectra()->data()->size(), 240u);
                     ASSERT_EQ(l0->iqSpectra()->size(), 2u);
                     // The second block was filled with 2 and the first with 1, so this also shows
                     // that their order is kept.
                     EXPECT_EQ(l0->iqSpectra()->Get(1)->data()->Get(0), 2);
                     EXPECT_EQ(l0->guppiFile()->name()->str(), "/raw/blc_guppi_1.raw");
                     EXPECT_EQ(l0->guppiFile()->offset(), 123456u);
                     EXPECT_EQ(l0->guppiBlock()->blockIndex(), 17u);
                     EXPECT_EQ(l0->tmmFile()->offset(), 880u);
                     EXPECT_EQ(l0->iqsFile(), nullptr);
                     EXPECT_EQ(l0->batchRows(), 10u);
                     EXPECT_EQ(l0->tmmHash()->str(), std::string(64, 'c'));
                     EXPECT_EQ(l0->iqmHash()->str(), "");
                 }},
        KindCase{"Merge",
                 [](auto& b) {
                     const auto tmm = b.CreateString(std::string(64, 'd'));
                     const auto iqm = b.CreateString(std::string(64, 'e'));
                     b.Finish(fb::CreateCheckpoint(b, 1, 0, fb::CreateMergeCheckpoint(b, true, tmm, iqm)));
                 },
                 [](const fb::Checkpoint& c) {
                     EXPECT_EQ(c.kind(), 1);
                     ASSERT_NE(c.merge(), nullptr);
                     EXPECT_TRUE(c.merge()->complete());
                     EXPECT_EQ(c.merge()->iqmHash()->str(), std::string(64, 'e'));
                 }},
        KindCase{"LevelN",
                 [](auto& b) {
                     const fb::TileKey top(5, 6, 2, 3);
                     const fb::PileBounds bounds(1, 4, 0, 7);
                     b.Finish(fb::CreateCheckpoint(
                         b, 2, 0, 0, fb::CreateLevelNCheckpoint(b, 4, 1 << 20, 88 * 30, &top, &bounds, 64)));
                 },
                 [](const fb::Checkpoint& c) {
                     EXPECT_EQ(c.kind(), 2);
                     const fb::LevelNCheckpoint* n = c.levelN();
                     ASSERT_NE(n, nullptr);
                     EXPECT_EQ(n->curFileInd(), 4u);
                     // 88 * 30 = 2640, the value given when the table was built.
                     EXPECT_EQ(n->metaFilePos(), 2640u);
                     // The neighbouring struct members have the same type, so swapped ones would
                     // still compile. The values 5, 6, 2, 3 and 1, 4, 0, 7 all differ within their
                     // struct, which lets a swap show.
                     EXPECT_EQ(n->topTile()->fz(), 3);
                     EXPECT_EQ(n->bounds()->tzMax(), 4);
                     EXPECT_EQ(n->maxPileSize(), 64u);
                     // The create call was given no value for this field, so it is absent.
                     EXPECT_EQ(n->reserved(), nullptr);
                 }},
        KindCase{"FinalizeInClear",
                 [](auto& b) { b.Finish(fb::CreateCheckpoint(b, 3, 0, 0, 0, fb::CreateFinalizeCheckpoint(b, 2))); },
                 [](const fb::Checkpoint& c) {
                     EXPECT_EQ(c.kind(), 3);
                     // The finalize table was built with 2 here. The last test of the file uses 1,
                     // which also counts as in clear, while 0 in the next case does not.
                     EXPECT_TRUE(tmc_in_clear(c.finalize()));
                 }},
        KindCase{"FinalizeEnciphered",
                 [](auto& b) { b.Finish(fb::CreateCheckpoint(b, 3, 0, 0, 0, fb::CreateFinalizeCheckpoint(b, 0))); },
                 [](const fb::Checkpoint& c) {
                     // Checked first, so that the false below comes from a stored table and not
                     // from an absent one.
                     ASSERT_NE(c.finalize(), nullptr);
                     EXPECT_FALSE(tmc_in_clear(c.finalize()));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

class CheckpointFile : public ::testing::Test {
protected:
    // Prepares a merge checkpoint in memory and the path it would have. Nothing is written yet, so
    // each test decides what stands at the path first.
    void SetUp() override {
        builder.Finish(fb::CreateCheckpoint(builder, 1, 0,
                                            fb::CreateMergeCheckpoint(builder, false, builder.CreateString("h"),
                                                                      builder.CreateString(""))));
        path = chk_path(dir.path().string(), record->basename);
    }

    ScratchDir dir;
    std::shared_ptr<TMCMetadata> record = keyed_record();
    flatbuffers::FlatBufferBuilder builder{kCheckpointBuilderInitialBytes};
    std::string path;
    CapturingLogger log;
    // Kept in the fixture so that it lives as long as the root pointers a test reads from it.
    std::vector<std::uint8_t> buffer;
};

TEST_F(CheckpointFile, MissingOrEmptyFileIsNoCheckpoint) {
    // Nothing has been saved at this point. The test then takes the same path through three states
    // in turn: absent, empty and a directory.
    EXPECT_EQ(load_checkpoint(dir.path().string(), record, buffer, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning Checkpoint file " + path + " does not exist"));
    test::write_file_bytes(path, {});
    EXPECT_EQ(load_checkpoint(dir.path().string(), record, buffer, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning File " + path + " is empty"));
    std::filesystem::remove(path);
    // The empty file had to be removed first, since a directory cannot be created over it. A
    // directory exists but has no file size to read, which leads to the third warning.
    std::filesystem::create_directories(path);
    EXPECT_EQ(load_checkpoint(dir.path().string(), record, buffer, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning Failed to get size of " + path)) << log.text();
}

TEST_F(CheckpointFile, WrongKeyRaises) {
    save_checkpoint(dir.path().string(), record, builder, log.logger());
    auto stranger = keyed_record();
    // Only the key differs. The basename stays the same, so the load finds the saved file and gets
    // as far as deciphering it.
    stranger->encryption_key[5] ^= 0xff;
    try {
        load_checkpoint(dir.path().string(), stranger, buffer, log.logger());
        // FAIL() records the failure and returns from the test. It does not throw, so the handler
        // below cannot swallow it.
        FAIL() << "expected a decipher failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to decrypt checkpoint file");
    }
    // A truncated ciphertext fails the same way.
    auto bytes = test::read_file_bytes(path);
    // The length is no longer a multiple of the 16-byte block, so the last block cannot be
    // deciphered.
    bytes.resize(bytes.size() - 3);
    test::write_file_bytes(path, bytes);
    EXPECT_THROW(load_checkpoint(dir.path().string(), record, buffer, log.logger()), std::runtime_error);
}

TEST_F(CheckpointFile, ForeignBufferFailsVerification) {
    // Correctly enciphered, but not a checkpoint buffer.
    const auto foreign = storage_test::pattern_bytes(300, 21);
    std::vector<std::uint8_t> enciphered;
    // Uses the record's own key and IV, so deciphering succeeds and only the check of the buffer's
    // structure is left to refuse it. That ends in null and a warning, where a wrong key throws.
    ASSERT_TRUE(aes256_cbc_encrypt(foreign, record->encryption_key, record->encryption_iv, enciphered, nullptr));
    test::write_file_bytes(path, enciphered);
    EXPECT_EQ(load_checkpoint(dir.path().string(), record, buffer, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning Failed to verify checkpoint file " + path)) << log.text();
}

TEST_F(CheckpointFile, FailedSaveRaisesAndKeepsTheOccupant) {
    // A directory at the checkpoint's own path. The temporary can be written beside it, but the
    // rename over it fails.
    std::filesystem::create_directories(std::filesystem::path(path) / "occupied");
    try {
        save_checkpoint(dir.path().string(), record, builder, log.logger());
        FAIL() << "expected the save to fail";
    } catch (const std::runtime_error& error) {
        // rfind with position 0 tests for a prefix. What follows the dot, the rest of the
        // temporary's name and the system's reason, is left open.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to write checkpoint file " + path + ": cannot rename " + path + ".", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(test::temporaries_beside(path).empty());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path) / "occupied"));
}

// Lowers the largest file this process may write, so that a write fails part way the way a
// full disk makes it fail; restores the limit and the signal on destruction.
class FileSizeLimit {
public:
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // code under test can report. The signal is set in the initialiser, before the limit is
    // lowered in the body.
    explicit FileSizeLimit(rlim_t bytes) : previous_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        // Only the soft limit is lowered. An ordinary process may raise that again up to the hard
        // limit, but could not raise a lowered hard limit, and the destructor would then fail to
        // restore it.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undone in reverse order, so the low limit is never in force together with the signal's
    // earlier handling.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    rlimit previous_{};
    void (*previous_signal_)(int);
};

TEST_F(CheckpointFile, FailedWriteRaisesAndKeepsThePreviousCheckpoint) {
    builder.Finish(fb::CreateCheckpoint(builder, static_cast<std::int8_t>(CheckpointKind::PrepTmc)));
    // Done before the limit is lowered, so that a complete checkpoint stands at the path when the
    // larger save fails.
    save_checkpoint(dir.path().string(), record, builder, log.logger());
    const auto previous = test::read_file_bytes(path);

    flatbuffers::FlatBufferBuilder larger(kCheckpointBuilderInitialBytes);
    // 64 * 1024 = 65536 bytes of data alone, against the limit of 4096 set below, so the write is
    // sure to run out part way.
    const auto spectra = fb::CreateMatData(larger, larger.CreateVector(std::vector<std::uint8_t>(64 * 1024, 9)));
    larger.Finish(fb::CreateCheckpoint(larger, 0, fb::CreateLevel0Checkpoint(larger, false, 1, 0, 0, false, 0, 0.0,
                                                                               0, nullptr, 0.0, 0, spectra)));
    {
        // Applies to the whole process, so the block is kept short and the limit is lifted before
        // the files are examined.
        const FileSizeLimit limit(4096);
        try {
            save_checkpoint(dir.path().string(), record, larger, log.logger());
            FAIL() << "expected the save to fail";
        } catch (const std::runtime_error& error) {
            // "cannot write" here and "cannot rename" in the occupied path test show that the
            // message tells the two steps apart.
            EXPECT_EQ(std::string(error.what()).rfind("Failed to write checkpoint file " + path + ": cannot write " + path + ".", 0), 0u)
                << error.what();
        }
    }
    EXPECT_TRUE(test::temporaries_beside(path).empty());
    EXPECT_EQ(test::read_file_bytes(path), previous);
    const fb::Checkpoint* root = load_checkpoint(dir.path().string(), record, buffer, log.logger());
    ASSERT_NE(root, nullptr);
    // The failed save was of kind 0, so this kind shows that the earlier checkpoint is the one
    // still being read.
    EXPECT_EQ(root->kind(), static_cast<std::int8_t>(CheckpointKind::PrepTmc));
}

TEST_F(CheckpointFile, NewSaveReplacesThePreviousCheckpoint) {
    save_checkpoint(dir.path().string(), record, builder, log.logger());
    flatbuffers::FlatBufferBuilder later(kCheckpointBuilderInitialBytes);
    later.Finish(fb::CreateCheckpoint(later, 3, 0, 0, 0, fb::CreateFinalizeCheckpoint(later, 1)));
    save_checkpoint(dir.path().string(), record, later, log.logger());
    const fb::Checkpoint* root = load_checkpoint(dir.path().string(), record, buffer, log.logger());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kind(), 3);
    // The first save did hold a merge table. Its absence shows that the file was replaced as a
    // whole and not added to.
    EXPECT_EQ(root->merge(), nullptr);
    EXPECT_TRUE(tmc_in_clear(root->finalize()));
}

}  // namespace
}  // namespace telmora
