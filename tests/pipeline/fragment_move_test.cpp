// Stage 2 when a merge would only copy: lone fragments already in merged order are put in
// place by rename, with the same files a copy gives; anything else is merged as before.
// A run killed at any step of the move resumes to the same files.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "common/storage/checkpoint_file.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/merge/tile0_merger.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "tests/support/file_contents.h"
#include "tests/support/level0_fragments.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

constexpr int kSize = 8;

// A tile as the fragments hold it: its four keys and its bytes.
struct Tile {
    std::int64_t ti = 0;
    std::int64_t fi = 0;
    std::int64_t fes = 0;  // IQ tiles only
    std::int64_t ci = 0;
    std::string bytes;
};

std::string spectrogram_bytes(std::int64_t ti, std::int64_t fi) {
    const cv::Mat power(kSize, kSize, CV_8UC1, cv::Scalar(static_cast<int>(10 + 7 * ti + fi)));
    const cv::Mat mask(kSize, kSize, CV_8UC1, cv::Scalar(255));
    return test::level0_tile_bytes(ti, fi, power, mask, 1.0f, static_cast<float>(fi));
}

Tile spectrogram(std::int64_t ti, std::int64_t fi) { return Tile{ti, fi, 0, 0, spectrogram_bytes(ti, fi)}; }

// An IQ tile of at least `size` bytes.
Tile iq(std::int64_t ti, std::int64_t fi, std::int64_t ci, std::size_t size = 0) {
    std::string bytes = "iq tile " + std::to_string(ti) + " " + std::to_string(fi) + " " + std::to_string(ci);
    bytes.resize(std::max(bytes.size(), size), '.');
    return Tile{ti, fi, 0, ci, bytes};
}

// The data files and index a merge of lone tiles gives: every tile in key order, end to
// end from file 0, the next file begun when a tile would make the current one reach `limit`.
struct MergedFiles {
    std::map<std::uint64_t, std::string> data;
    std::string index;
    bool operator==(const MergedFiles&) const = default;
};

MergedFiles expected_merge(std::vector<Tile> tiles, bool iqTiles, std::uint64_t limit) {
    std::sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) {
        return std::tie(a.fes, a.ci, a.ti, a.fi) < std::tie(b.fes, b.ci, b.ti, b.fi);
    });
    MergedFiles merged;
    std::uint64_t file = 0;
    merged.data[0];
    for (const Tile& t : tiles) {
        if (merged.data[file].size() + t.bytes.size() >= limit) ++file;
        std::string& data = merged.data[file];
        Bytes32 hash{};
        blake3_hash(reinterpret_cast<const std::uint8_t*>(t.bytes.data()), t.bytes.size(), hash);
        MetadatumRecord record{};
        if (iqTiles) {
            IQMetadatum(t.ti, t.fi, t.fes, t.ci, data.size(), t.bytes.size(), file, hash).serialize(record);
        } else {
            TelMetadatum(t.ti, t.fi, 0, 0, data.size(), t.bytes.size(), file, hash).serialize(record);
        }
        merged.index.append(reinterpret_cast<const char*>(record.data()), record.size());
        data += t.bytes;
    }
    return merged;
}

ino_t inode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class FragmentMoveTest : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        makeRecord(false);
    }

    // The basename follows the processing parameters, IQ tiles included.
    void makeRecord(bool iqTiles) {
        record = std::make_shared<TMCMetadata>(std::vector<IQFile>{IQFile("a.raw", "00")}, iqTiles, false, false, 0,
                                               16, 8, TileSize{kSize, kSize}, 1000.0, 0.5);
        ASSERT_TRUE(generate_key_and_iv(record->encryption_key, record->encryption_iv));
    }

    // Writes the fragments (in the order given, each into the data file given) into `prep`
    // and seals them as stage 1 does: the record carries the fragment indexes' digests.
    void writeFragments(const std::string& prep, const std::vector<std::pair<Tile, std::uint64_t>>& tiles,
                        const std::vector<std::pair<Tile, std::uint64_t>>& iqTiles) {
        test::Level0Fragments fragments(prep, record->basename);
        for (const auto& [t, file] : tiles) fragments.addTile(t.ti, t.fi, t.bytes, file);
        for (const auto& [t, file] : iqTiles) fragments.addIQTile(t.ti, t.fi, t.fes, t.ci, t.bytes, file);
        record->enableIQ = !iqTiles.empty();
        record->tmmHash = blake3_file_hex(tmm_path(prep, record->basename, true));
        record->iqmHash = record->enableIQ ? blake3_file_hex(iqm_path(prep, record->basename, true)) : "";
    }

    void merge(const std::string& prep, const std::shared_ptr<TMCMetadata>& r, std::uint64_t limit,
               const std::function<void()>& hook = {}) {
        Tile0Merger merger(prep, prep, r);
        merger.setDataFileLimit(limit);
        if (hook) merger.setMoveStepHook(hook);
        StageProgress progress;
        merger.process(progress);
        ASSERT_FALSE(progress.stopped.load());
    }

    MergedFiles mergedFiles(const std::string& prep, bool iqTiles) const {
        MergedFiles files;
        const std::string& id = record->basename;
        for (std::uint64_t n = 0;; ++n) {
            const std::string path = iqTiles ? iqs_path(prep, id, n, false) : tms_path(prep, id, n, false);
            if (!fs::exists(path)) break;
            files.data[n] = test::read_file_text(path);
        }
        files.index = test::read_file_text(iqTiles ? iqm_path(prep, id, false) : tmm_path(prep, id, false));
        return files;
    }

    // Number of this collection's files left in the fragment folder.
    std::size_t fragmentFiles(const std::string& prep, const std::string& extension) const {
        std::size_t count = 0;
        const fs::path folder = fs::path(prep) / kFragmentedDirName;
        if (!fs::exists(folder)) return 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(record->basename, 0) == 0 && entry.path().extension() == extension) ++count;
        }
        return count;
    }

    test::TempDir tmp;
    std::shared_ptr<TMCMetadata> record;
};

using Placed = std::vector<std::pair<Tile, std::uint64_t>>;

// Tiles in file 0, in the order given.
Placed in_file0(const std::vector<Tile>& tiles) {
    Placed placed;
    for (const Tile& t : tiles) placed.emplace_back(t, 0);
    return placed;
}

// Tiles in key order, placed into data files exactly as a merge of them would be.
Placed as_merged(std::vector<Tile> tiles, std::uint64_t limit) {
    Placed placed;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    for (const Tile& t : tiles) {
        if (size + t.bytes.size() >= limit) {
            ++file;
            size = 0;
        }
        size += t.bytes.size();
        placed.emplace_back(t, file);
    }
    return placed;
}

std::vector<Tile> keys_of(const Placed& placed) {
    std::vector<Tile> tiles;
    for (const auto& [t, file] : placed) tiles.push_back(t);
    return tiles;
}

TEST_F(FragmentMoveTest, LoneFragmentsInMergedOrderAreMovedAndEverythingElseMerged) {
    const std::uint64_t big = std::uint64_t{1} << 31;
    const std::uint64_t tileBytes = spectrogram_bytes(0, 0).size();
    // Two tiles a file: a third would reach the limit.
    const std::uint64_t small = 3 * tileBytes;
    const std::vector<Tile> inOrder{spectrogram(0, 0), spectrogram(0, 1), spectrogram(1, 0), spectrogram(1, 1),
                                    spectrogram(2, 0)};
    struct Case {
        const char* name;
        std::uint64_t limit;
        Placed tiles;
        Placed iqTiles;
        bool tilesMoved;
        bool iqMoved;
        // Bytes added to the end of fragment data file 0 after its tiles.
        std::string trailing = {};
    };
    const std::vector<Case> cases = {
        {"InOrder", big, in_file0(inOrder), {}, true, false},
        {"InOrderOverThreeFiles", small, as_merged(inOrder, small), {}, true, false},
        {"OutOfOrder", big, in_file0({spectrogram(1, 0), spectrogram(0, 0), spectrogram(0, 1)}), {}, false, false},
        {"SplitUnlikeTheMerge", big, {{spectrogram(0, 0), 0}, {spectrogram(0, 1), 1}}, {}, false, false},
        {"TrailingBytes", big, in_file0(inOrder), {}, false, false, "left by a killed run"},
        {"IqInOrder", big, in_file0(inOrder), in_file0({iq(0, 0, 0), iq(1, 0, 0), iq(0, 0, 1), iq(3, 2, 1)}), true,
         true},
        {"IqRepeated", big, in_file0(inOrder), in_file0({iq(0, 0, 0), iq(0, 0, 0), iq(1, 0, 0)}), true, false},
        {"IqOutOfOrder", small, as_merged(inOrder, small), in_file0({iq(0, 0, 1), iq(0, 0, 0)}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prep = (tmp / c.name).string();
        writeFragments(prep, c.tiles, c.iqTiles);
        const std::string& id = record->basename;
        if (!c.trailing.empty()) std::ofstream(tms_path(prep, id, 0, true), std::ios::app) << c.trailing;
        const ino_t tilesInode = inode(tms_path(prep, id, 0, true));
        const ino_t indexInode = inode(tmm_path(prep, id, true));
        const ino_t iqIndexInode = inode(iqm_path(prep, id, true));

        merge(prep, record, c.limit);

        EXPECT_EQ(mergedFiles(prep, false), expected_merge(keys_of(c.tiles), false, c.limit));
        EXPECT_EQ(record->tmmHash, blake3_file_hex(tmm_path(prep, id, false)));
        EXPECT_EQ(inode(tms_path(prep, id, 0, false)) == tilesInode, c.tilesMoved);
        EXPECT_EQ(inode(tmm_path(prep, id, false)) == indexInode, c.tilesMoved);
        EXPECT_EQ(fragmentFiles(prep, ".tms") + fragmentFiles(prep, ".tmm") == 0, c.tilesMoved);
        if (!c.iqTiles.empty()) {
            std::vector<Tile> unique;
            for (const Tile& t : keys_of(c.iqTiles)) {
                const bool repeat = std::any_of(unique.begin(), unique.end(), [&](const Tile& u) {
                    return std::tie(u.ti, u.fi, u.fes, u.ci) == std::tie(t.ti, t.fi, t.fes, t.ci);
                });
                if (!repeat) unique.push_back(t);
            }
            EXPECT_EQ(mergedFiles(prep, true), expected_merge(unique, true, c.limit));
            EXPECT_EQ(record->iqmHash, blake3_file_hex(iqm_path(prep, id, false)));
            EXPECT_EQ(inode(iqm_path(prep, id, false)) == iqIndexInode, c.iqMoved);
            EXPECT_EQ(fragmentFiles(prep, ".iqs") + fragmentFiles(prep, ".iqm") == 0, c.iqMoved);
        }
        // The checkpoint says the merge is complete, wherever the files came from.
        test::ScopedLogCapture capture("Stage2", spdlog::level::info);
        merge(prep, record, c.limit);
        EXPECT_TRUE(capture.contains("Checkpoint indicates that merge is complete"));
    }
}

TEST_F(FragmentMoveTest, RepeatedTilesAreMergedAndTheirFragmentsStay) {
    const std::string prep = (tmp / "repeated").string();
    const Tile first{0, 0, 0, 0,
                     test::level0_tile_bytes(0, 0, cv::Mat(kSize, kSize, CV_8UC1, cv::Scalar(40)),
                                             cv::Mat(kSize, kSize, CV_8UC1, cv::Scalar(128)), 1.0f, 0.0f)};
    const Tile second{0, 0, 0, 0,
                      test::level0_tile_bytes(0, 0, cv::Mat(kSize, kSize, CV_8UC1, cv::Scalar(80)),
                                              cv::Mat(kSize, kSize, CV_8UC1, cv::Scalar(128)), 1.0f, 0.0f)};
    const Tile lone = spectrogram(0, 1);
    writeFragments(prep, in_file0({first, second, lone}), {});
    const std::string fragmentData = test::read_file_text(tms_path(prep, record->basename, 0, true));
    merge(prep, record, std::uint64_t{1} << 31);

    EXPECT_EQ(test::read_file_text(tms_path(prep, record->basename, 0, true)), fragmentData);
    const auto merged = loadTMM(tmm_path(prep, record->basename, false), false, nullptr, 0, record->tmmHash);
    ASSERT_EQ(merged->size(), 2u);
    const auto& loneRecord = *merged->rbegin();
    EXPECT_EQ(loneRecord->fi, 1);
    EXPECT_EQ(test::read_file_text(tms_path(prep, record->basename, 0, false)).substr(loneRecord->startBytes),
              lone.bytes)
        << "the lone tile follows the blended one, copied byte for byte";
}

// A run killed with -9 right before the move's first rename, between any two renames and
// after the last one (before the checkpoint that completes the merge); the next run resumes
// from what it left and ends with the files of a run never killed.
TEST_F(FragmentMoveTest, KilledAtEachStepOfTheMoveResumesToTheSameFiles) {
    const std::uint64_t limit = 3 * spectrogram_bytes(0, 0).size();
    const Placed tiles = as_merged({spectrogram(0, 0), spectrogram(0, 1), spectrogram(1, 0), spectrogram(1, 1),
                                    spectrogram(2, 0)},
                                   limit);
    // IQ tiles as large: two a file as well.
    const std::size_t iqBytes = spectrogram_bytes(0, 0).size();
    const Placed iqPlaced = as_merged({iq(0, 0, 0, iqBytes), iq(1, 0, 0, iqBytes), iq(2, 0, 0, iqBytes)}, limit);

    makeRecord(true);
    const std::string whole = (tmp / "whole").string();
    writeFragments(whole, tiles, iqPlaced);
    int steps = 0;
    merge(whole, record, limit, [&] { ++steps; });
    const std::string tmmHash = record->tmmHash;
    const std::string iqmHash = record->iqmHash;
    ASSERT_EQ(steps, (1 + 3 + 1) + (1 + 2 + 1))
        << "for each kind: before its first rename, then after each data file and the index";
    const MergedFiles tilesWhole = mergedFiles(whole, false);
    const MergedFiles iqWhole = mergedFiles(whole, true);
    ASSERT_EQ(tilesWhole, expected_merge(keys_of(tiles), false, limit));

    for (int killAt = 0; killAt < steps; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        const std::string prep = (tmp / ("killed" + std::to_string(killAt))).string();
        writeFragments(prep, tiles, iqPlaced);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Never back into the test: the child ends by the signal, or with a status.
            try {
                int step = 0;
                Tile0Merger merger(prep, prep, record);
                merger.setDataFileLimit(limit);
                merger.setMoveStepHook([&] {
                    if (step++ == killAt) ::kill(::getpid(), SIGKILL);
                });
                StageProgress progress;
                merger.process(progress);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        // The next run starts from the collection details the killed run left, as the engine does.
        const auto details = read_collection_details(tmc_path(prep, record->basename), nullptr,
                                                     &record->encryption_key, &record->encryption_iv);
        ASSERT_TRUE(details && details->metadata);
        const std::shared_ptr<TMCMetadata> resumed = details->metadata;
        resumed->encryption_key = record->encryption_key;
        resumed->encryption_iv = record->encryption_iv;
        merge(prep, resumed, limit);

        EXPECT_EQ(mergedFiles(prep, false), tilesWhole);
        EXPECT_EQ(mergedFiles(prep, true), iqWhole);
        EXPECT_EQ(resumed->tmmHash, tmmHash);
        EXPECT_EQ(resumed->iqmHash, iqmHash);
        EXPECT_EQ(fragmentFiles(prep, ".tms") + fragmentFiles(prep, ".tmm") + fragmentFiles(prep, ".iqs") +
                      fragmentFiles(prep, ".iqm"),
                  0u);
    }
}

}  // namespace
}  // namespace telmora
