// Collections the three tiling stages make from small synthetic recordings, each shaped to
// meet the grid awkwardly, against the limits a viewer checks their tile index with: every
// record the stages write must lie within the collection record's extent and grid.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/storage/cipher.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/metadata_bytes.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/level0/tiler0.h"
#include "server/pipeline/merge/tile0_merger.h"
#include "server/pipeline/pyramid/tiler_n.h"
#include "server/pipeline/raw/front_end_scan.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "tests/support/file_contents.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNfft = 16;
constexpr int kTileSide = 16;  // a tile row is 16 spectrum rows, a tile column 16 bins

struct Shape {
    const char* name;
    double obsfreq_mhz;
    double chan_bw_mhz;  // negative: frequency falls with channel number
    std::uint64_t files;
    bool iq;
    float memory_gb;  // the stage-1 budget, which sets the frequency tiles of a pass
    std::map<std::uint64_t, std::uint64_t> gaps_before_block;
    friend void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }
};

// Tile budgets: bytes of one 16 x 16 tile row, 5 a pixel (22 with IQ tiles), over 1e9.
constexpr float kOneTileAPass = 1.5e-6f;
constexpr float kTwoIqTilesAPass = 1.3e-5f;
constexpr float kOneIqTileAPass = 6e-6f;

// The recording: 4 channels, 9 blocks of 60 samples a file (4.2 tile rows), starting
// inside a tile row; the band's edges fall as each shape says.
const Shape kShapes[] = {
    // 1494.7 .. 1506.7 MHz on 3 MHz tiles, two files, IQ, two tiles a pass.
    {"EdgesInsideTiles", 1500.7, 3.0, 2, true, kTwoIqTilesAPass, {}},
    // 1494 .. 1506 MHz: both edges on tile boundaries; the last pass starts at the upper one.
    {"EdgesOnTileBoundaries", 1500.0, 3.0, 1, true, kOneIqTileAPass, {}},
    // 1024.8 .. 1025.2 MHz on 100 kHz tiles: the stage's own lower band edge, from the
    // channel centres, lands a rounding below the boundary the extent starts on.
    {"EdgeARoundingOffABoundary", 1025.0, 0.1, 1, true, kOneIqTileAPass, {}},
    // Descending channels, and a gap that moves the data two tile rows on.
    {"DescendingChannelsAcrossAGap", 1500.7, -3.0, 1, true, kTwoIqTilesAPass, {{3, 300}}},
    // Without IQ tiles, one tile a pass.
    {"SpectrogramOnlyOneTileAPass", 1500.7, 3.0, 2, false, kOneTileAPass, {}},
};

class CollectionLimitsTest : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override { test::register_test_loggers(); }

    // Raw files written into raw_dir, in job order.
    std::vector<fs::path> write_recording(const Shape& shape) const {
        test::SyntheticGuppi raw;
        raw.obsnchan = 4;
        raw.chan_bw_mhz = shape.chan_bw_mhz;
        raw.obsfreq_mhz = shape.obsfreq_mhz;
        raw.ntime = 60;
        raw.blocks_per_file = 9;
        raw.noise_rms = 4.0;
        raw.tone = test::SyntheticTone{1, 5, kNfft, 30.0};
        raw.gaps_before_block = shape.gaps_before_block;
        fs::create_directories(raw_dir());
        std::vector<fs::path> files;
        for (const auto& name : raw.write_files(raw_dir(), "blc00_guppi_limits", shape.files)) files.emplace_back(name);
        return files;
    }

    // The collection record as the engine makes it from the recording's headers.
    static std::shared_ptr<TMCMetadata> make_record(const std::vector<fs::path>& files, const Shape& shape) {
        std::vector<IQFile> iq_files;
        for (const auto& f : files) iq_files.emplace_back(f.filename().string(), md5_file_hex(f.string()));
        const double rate = std::abs(shape.chan_bw_mhz) * 1e6;
        auto record = std::make_shared<TMCMetadata>(
            iq_files, shape.iq, false, false, 0, kNfft, kNfft / 2, TileSize{kTileSide, kTileSide},
            rate / static_cast<double>(kNfft) * kTileSide, static_cast<double>(kNfft / 2) / rate * kTileSide);
        scan_front_end_settings(*record, files);
        record->bounds.power = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
        EXPECT_TRUE(generate_key_and_iv(record->encryption_key, record->encryption_iv));
        return record;
    }

    std::string raw_dir() const { return (tmp.path() / "raw").string(); }
    std::string prep_dir() const { return (tmp.path() / "prep").string(); }

    test::TempDir tmp;
};

TEST_P(CollectionLimitsTest, EveryRecordTheStagesWriteLiesWithinTheRecordsLimits) {
    const Shape& shape = GetParam();
    const auto record = make_record(write_recording(shape), shape);
    const std::string prep = prep_dir();
    {
        StageProgress progress;
        Tiler0 tiler(raw_dir(), prep, record, false, shape.memory_gb, true);
        tiler.process(progress);
        ASSERT_TRUE(progress.done.load() && !progress.stopped.load());
    }
    {
        StageProgress progress;
        Tile0Merger merger(prep, prep, record);
        merger.process(progress);
        ASSERT_FALSE(progress.stopped.load());
    }
    {
        StageProgress progress;
        TilerN pyramid(record, prep, 1.0f);
        pyramid.process(progress);
        ASSERT_FALSE(progress.stopped.load());
    }

    const std::string tmm = tmm_path(prep, record->basename, false);
    const auto tiles = test::read_file_bytes(tmm);
    ASSERT_FALSE(tiles.empty());
    EXPECT_GT(record->maxTimeZoom + record->maxFreqZoom, 0) << "the stages built no pyramid to check";
    EXPECT_NO_THROW(check_collection_tmm(tiles, *record, tmm));
    if (shape.iq) {
        const std::string iqm = iqm_path(prep, record->basename, false);
        const auto iq_tiles = test::read_file_bytes(iqm);
        ASSERT_FALSE(iq_tiles.empty());
        EXPECT_NO_THROW(check_collection_iqm(iq_tiles, *record, iqm));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CollectionLimitsTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
