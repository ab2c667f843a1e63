// Finalize reads every tile of a collection back and checks its digest, its tiles spread
// over several data files and over every core: one changed byte in any tile stops it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "server/engine/engine.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/file_contents.h"
#include "tests/support/level0_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Builds a small collection in a prep folder, damages one byte of one tile per case and expects
// finalize to throw and leave the collection record unpublished. The fixture writes the collection
// anew for each case, because a changed byte stays on disk. While writing, it notes the file,
// start and size of each tile, and the test picks the byte to damage from those notes. A last run
// on undamaged data shows that the same setup does get published, so the failures come from the
// byte alone.
constexpr std::uint64_t kDataFiles = 3;

// A tile as the test changes it: its data file (prep folder), where it starts, its size.
struct TileBytes {
    std::string data;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

class FinalizeDigestCheck : public testing::Test {
protected:
    // Twelve level-0 tiles spread over three data files, and six IQ tiles over two.
    void makeCollection() {
        // The test calls this once per case, so the folder is emptied first: damaged files from
        // one case, or files published by a run, must not reach the next.
        fs::remove_all(dir_.path());
        tiles_.clear();
        iqTiles_.clear();
        record_ = test::write_level0_collection(prep(), test::level0_grid(0, 4, 0, 3), TileSize{8, 4});
        id_ = record_->basename;
        const std::string p = prep().string();
        const auto level0 = loadTMM(tmm_path(p, id_, false), false, nullptr, 0, record_->tmmHash);
        // Read before the data files are written below: data file 0 has this same path and is then
        // overwritten with just its own share of the tiles.
        const std::string single = test::read_file_text(tms_path(p, id_, 0, false));
        std::vector<std::string> files(kDataFiles);
        auto spread = std::make_shared<TelMetadatumSet>();
        std::uint64_t i = 0;
        for (const auto& t : *level0) {
            // Integer division deals the tiles out in runs: with 12 tiles and 3 files, tiles 0 to
            // 3 go to file 0, 4 to 7 to file 1 and 8 to 11 to file 2. A tile starts at the length
            // its file has reached so far. Its digest is carried over, since the bytes move but do
            // not change.
            const std::uint64_t n = i++ * kDataFiles / level0->size();
            spread->insert(std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, files[n].size(), t->sizeBytes, n,
                                                          t->hash));
            files[n] += single.substr(t->startBytes, t->sizeBytes);
        }
        for (std::uint64_t n = 0; n < kDataFiles; ++n) test::write_file_text(tms_path(p, id_, n, false), files[n]);
        // loadTMM above needed the hash of the old metadata; the address is passed here so that
        // the record follows the rewritten metadata.
        ASSERT_TRUE(write_metadata_file(tmm_path(p, id_, false), spread, nullptr, &record_->tmmHash));
        for (const auto& t : *spread) tiles_.push_back({tms_path(p, id_, t->file, false), t->startBytes, t->sizeBytes});

        record_->enableIQ = true;
        auto iq = std::make_shared<IQMetadatumSet>();
        std::vector<std::string> iqFiles(2);
        for (int k = 0; k < 6; ++k) {
            // Tiles 0 to 2 go to file 0 and 3 to 5 to file 1. Sizes run from 50 to 55 bytes, so
            // starts differ from plain multiples: tile 4 starts at byte 53 of file 1.
            const std::uint64_t n = k / 3;
            const std::string bytes(50 + k, static_cast<char>('a' + k));
            Bytes32 digest{};
            blake3_hash(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest);
            iq->insert(std::make_shared<IQMetadatum>(k, 0, 0, 0, iqFiles[n].size(), bytes.size(), n, digest));
            iqTiles_.push_back({iqs_path(p, id_, n, false), iqFiles[n].size(), bytes.size()});
            iqFiles[n] += bytes;
        }
        for (std::uint64_t n = 0; n < iqFiles.size(); ++n) test::write_file_text(iqs_path(p, id_, n, false), iqFiles[n]);
        ASSERT_TRUE(write_metadata_file(iqm_path(p, id_, false), iq, nullptr, &record_->iqmHash));
        test::write_file_text(uuid_path(p, id_), record_->uuid);

        engine_ = std::make_unique<Engine>(nullptr);
        engine_->prep_dir = p;
        engine_->public_dir = pub().string();
        engine_->job.collection_id = id_;
        engine_->job.enable_iq = true;
    }

    void finalize() { EngineTestAccess::finalize_and_cleanup(*engine_, record_); }

    fs::path prep() const { return dir_.path() / "prep"; }
    fs::path pub() const { return dir_.path() / "public"; }

    // Declared first and so destroyed last, after the engine that works in this folder.
    test::TempDir dir_;
    std::shared_ptr<TMCMetadata> record_;
    std::string id_;
    std::unique_ptr<Engine> engine_;
    std::vector<TileBytes> tiles_;
    std::vector<TileBytes> iqTiles_;
};

// Opening for both reading and writing keeps the rest of the file. The XOR flips one bit, so the
// byte is different whatever it was, and the file size stays the same.
void flip_byte(const std::string& path, std::uint64_t at) {
    std::fstream data(path, std::ios::in | std::ios::out | std::ios::binary);
    data.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(data.peek() ^ 0x20);
    // A file stream needs a seek between reading and writing, and the write must land on the byte
    // just peeked at.
    data.seekp(static_cast<std::streamoff>(at));
    data.put(byte);
}

TEST_F(FinalizeDigestCheck, OneChangedByteInAnyTileStopsIt) {
    // This first build serves to count the tiles, from which the cases are made.
    makeCollection();
    ASSERT_EQ(tiles_.size(), 12u);
    struct Case {
        bool iq;
        std::size_t tile;
    };
    std::vector<Case> cases;
    for (std::size_t t = 0; t < tiles_.size(); ++t) cases.push_back({false, t});
    for (std::size_t t = 0; t < iqTiles_.size(); ++t) cases.push_back({true, t});
    for (const Case& c : cases) {
        SCOPED_TRACE((c.iq ? "IQ tile " : "tile ") + std::to_string(c.tile));
        makeCollection();
        const TileBytes& tile = (c.iq ? iqTiles_ : tiles_)[c.tile];
        // The first, the last or a middle byte of the tile, in turn.
        const std::uint64_t offsets[] = {0, tile.size - 1, tile.size / 2};
        // IQ tile 4, for example, takes the last byte: start 53 plus offset 53 is byte 106 of its
        // file, just before tile 5 at 107. An offset wrong by one would damage the neighbour
        // instead.
        flip_byte(tile.data, tile.start + offsets[c.tile % 3]);
        test::ScopedLogCapture log("Engine");
        try {
            finalize();
            ADD_FAILURE() << "the changed byte was not found";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.iq ? ".iqs hashes failed validation" : ".tms hashes failed validation");
        }
        EXPECT_TRUE(log.contains(c.iq ? "Hash mismatch in validate iqs" : "Hash mismatch in validate tms"))
            << log.text();
        EXPECT_FALSE(fs::exists(pub() / (id_ + ".tmc")));
        // Checked for damaged level-0 tiles only; the test leaves open whether those files have
        // moved when an IQ tile fails.
        if (!c.iq) {
            EXPECT_FALSE(fs::exists(pub() / (id_ + "-0.tms"))) << "nothing moves before every tile is proven";
        }
    }

    // Unchanged, the same collection is published with all its data files.
    makeCollection();
    finalize();
    for (std::uint64_t n = 0; n < kDataFiles; ++n) EXPECT_TRUE(fs::exists(tms_path(pub().string(), id_, n, false)));
    EXPECT_TRUE(fs::exists(iqs_path(pub().string(), id_, 1, false)));
    EXPECT_TRUE(fs::exists(pub() / (id_ + ".tmc")));
}

}  // namespace
}  // namespace telmora
