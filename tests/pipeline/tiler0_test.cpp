#include "server/pipeline/level0/tiler0.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/sinks/base_sink.h>

#include "common/storage/cipher.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"
#include "iq_tile_generated.h"
#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/merge/tile0_merger.h"
#include "server/pipeline/level0/tile_placement.h"
#include "tests/pipeline/tile_output_reading.h"
#include "tests/support/file_contents.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- planning helpers

TEST(PassTileCount, BudgetsFiveOrTwentyTwoBytesAPixel) {
    struct Case {
        double budgetGB;
        std::uint64_t height, width;
        bool iq;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {40.0, 1024, 1024, false, 7629},
        {40.0, 1024, 1024, true, 1733},
        {0.000001, 1024, 1024, false, 1},
        {0.000001, 1024, 1024, true, 1},
        {2.6e-6, 16, 16, false, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pass_tile_count(c.budgetGB, c.height, c.width, c.iq), c.expected)
            << c.budgetGB << " GB, IQ " << c.iq;
    }
}

TEST(FileGroups, RunsOfOneCentreFrequency) {
    const std::vector<std::string> paths{"a", "b", "c", "d"};
    const FileGroups groups = group_files_by_frequency(paths, {1500, 1500, 1200, 1500});
    const FileGroups expected{{"a", "b"}, {"c"}, {"d"}};
    EXPECT_EQ(groups, expected);
    EXPECT_TRUE(group_files_by_frequency({}, {}).empty());
}

TEST(ActiveChannels, OverlapIncludingTouchingEdges) {
    // Four 3 MHz channels centred on 1495.5 .. 1504.5 MHz (1494 to 1506 MHz).
    const std::vector<double> ascending{1495.5, 1498.5, 1501.5, 1504.5};
    const std::vector<double> descending{1504.5, 1501.5, 1498.5, 1495.5};
    struct Case {
        const char* name;
        const std::vector<double>* freqs;
        double low, high;
        std::uint64_t first, count;
    };
    const Case cases[] = {
        {"whole band", &ascending, 1494e6, 1506e6, 0, 4},
        {"inside one channel", &ascending, 1499e6, 1499.5e6, 1, 1},
        {"touching the upper edge of channel 0", &ascending, 1497e6, 1497.5e6, 0, 2},
        {"above the band", &ascending, 1506.5e6, 1510e6, 0, 0},
        {"descending order", &descending, 1494e6, 1498e6, 2, 2},
    };
    for (const Case& c : cases) {
        const ActiveChannels active = find_active_channels(*c.freqs, 3e6, c.low, c.high);
        EXPECT_EQ(active.count, c.count) << c.name;
        if (c.count != 0) {
            EXPECT_EQ(active.first, c.first) << c.name;
        }
    }
}

// ---------------------------------------------------------------- whole-stage fixture

// Calls `action` from the job thread when the stage logger has emitted the n-th
// message containing `fragment`: a deterministic way to stop at a unit of work.
class TriggerSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    TriggerSink(std::string fragment, int n, std::function<void()> action)
        : fragment_(std::move(fragment)), remaining_(n), action_(std::move(action)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (remaining_ > 0 && text.find(fragment_) != std::string_view::npos && --remaining_ == 0) {
            action_();
        }
    }
    void flush_() override {}

private:
    std::string fragment_;
    int remaining_;
    std::function<void()> action_;
};

struct RawSet {
    test::SyntheticGuppi raw;
    std::vector<std::string> names;  // file names in the raw folder, in job order
};

struct StageRun {
    bool stopped = false;
    bool done = false;
    std::uint64_t checkpoints = 0;
};

class Tiler0Fixture : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        raw.obsnchan = 4;
        raw.chan_bw_mhz = 3.0;
        raw.obsfreq_mhz = 1500.7;  // tile edges fall inside channels
        raw.ntime = 60;
        raw.blocks_per_file = 5;
        raw.tone = test::SyntheticTone{1, 5, 16, 30.0};
        ASSERT_TRUE(generate_key_and_iv(key, iv));
    }

    std::string rawDir() const { return (tmp / "raw").string(); }

    std::vector<std::string> writeFiles(std::uint64_t files) {
        fs::create_directories(rawDir());
        const auto paths = raw.write_files(rawDir(), "blc00_guppi_test", files);
        std::vector<std::string> names;
        for (const auto& p : paths) {
            names.push_back(fs::path(p).filename().string());
        }
        return names;
    }

    // The record as the engine makes it: nfft 16, tiles of 16 x 16 pixels.
    std::shared_ptr<TMCMetadata> makeRecord(const std::vector<std::string>& names, bool iq) const {
        std::vector<IQFile> files;
        for (const auto& n : names) {
            files.emplace_back(n, md5_file_hex((fs::path(rawDir()) / n).string()));
        }
        const double rate = std::abs(raw.chan_bw_mhz) * 1e6;
        const std::uint64_t nfft = 16;
        auto record = std::make_shared<TMCMetadata>(files, iq, false, false, limitNumFFTs, nfft, nfft / 2,
                                                    TileSize{16, 16}, rate / nfft * 16, (nfft / 2) / rate * 16);
        record->bounds.power = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
        record->encryption_key = key;
        record->encryption_iv = iv;
        return record;
    }

    // Runs stage 1 once; `stopAfter` (fragment, n) requests a stop at the n-th such message.
    StageRun runStage1(const std::shared_ptr<TMCMetadata>& record, const std::string& prep,
                       const std::string& stopFragment = "", int stopAt = 0) {
        Tiler0 tiler(rawDir(), prep, record, false, memoryGB, true);
        std::shared_ptr<TriggerSink> sink;
        auto logger = spdlog::get("Stage1");
        if (stopAt > 0) {
            sink = std::make_shared<TriggerSink>(stopFragment, stopAt, [&tiler] { tiler.request_stop(); });
            logger->sinks().push_back(sink);
        }
        StageProgress progress;
        try {
            tiler.process(progress);
        } catch (...) {
            if (sink) std::erase(logger->sinks(), sink);
            throw;
        }
        if (sink) std::erase(logger->sinks(), sink);
        return StageRun{progress.stopped.load(), progress.done.load(), progress.checkpoints.load()};
    }

    void runStage2(const std::shared_ptr<TMCMetadata>& record, const std::string& prep) {
        Tile0Merger merger(prep, prep, record);
        StageProgress progress;
        merger.process(progress);
        ASSERT_FALSE(progress.stopped.load());
        EXPECT_DOUBLE_EQ(progress.value.load(), 100.0);
    }

    // The BLAKE3 of every merged file of the collection, by name.
    static std::map<std::string, std::string> mergedFiles(const std::string& prep, const std::string& basename) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(prep)) {
            const auto ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".tms" || ext == ".tmm" || ext == ".iqs" || ext == ".iqm")) {
                files[entry.path().filename().string()] = blake3_file_hex(entry.path().string());
            }
        }
        EXPECT_TRUE(files.count(basename + ".tmm")) << "no merged metadata in " << prep;
        return files;
    }

    // A memory budget (one pass over the band's five tiles either way) and the line stage 1
    // logs for the way it works with it.
    struct Budget {
        float gb;
        const char* expectedLog;
    };
    struct MergedRun {
        std::map<std::string, std::string> files;
        std::string tmmHash;
    };
    // Stages 1 and 2 at each budget: each logs its line and all give the files of the first.
    MergedRun sameFilesAtBudgets(const std::vector<std::string>& names, const std::vector<Budget>& budgets) {
        MergedRun expected;
        for (const Budget& b : budgets) {
            memoryGB = b.gb;
            const std::string prep = (tmp / ("budget" + std::to_string(b.gb))).string();
            auto record = makeRecord(names, false);
            test::ScopedLogCapture capture("Stage1", spdlog::level::info);
            const StageRun run = runStage1(record, prep);
            EXPECT_TRUE(run.done && !run.stopped);
            EXPECT_TRUE(capture.contains(b.expectedLog)) << b.gb;
            runStage2(record, prep);
            const auto files = mergedFiles(prep, record->basename);
            if (expected.files.empty()) {
                expected = {files, record->tmmHash};
            } else {
                EXPECT_EQ(files, expected.files) << b.gb;
                EXPECT_EQ(record->tmmHash, expected.tmmHash) << b.gb;
            }
        }
        return expected;
    }

    // Stops stage 1 at row save 1, 1 + every, ... until a run ends without a stop; each
    // resumed run must give `expected`. Returns the number of stops.
    int stopsAtRowSavesResumeTo(const std::vector<std::string>& names, const MergedRun& expected, int every) {
        int stops = 0;
        for (int k = 1; k < 100; k += every) {
            const std::string prep = (tmp / ("stop" + std::to_string(k))).string();
            auto record = makeRecord(names, false);
            const StageRun first = runStage1(record, prep, "save tiles to disk", k);
            if (!first.stopped) break;
            ++stops;
            const StageRun second = runStage1(record, prep);
            EXPECT_FALSE(second.stopped) << "stop at row save " << k;
            if (second.stopped) break;
            runStage2(record, prep);
            EXPECT_EQ(mergedFiles(prep, record->basename), expected.files) << "stop at row save " << k;
            EXPECT_EQ(record->tmmHash, expected.tmmHash) << "stop at row save " << k;
            fs::remove_all(prep);
        }
        return stops;
    }

    test::TempDir tmp;
    test::SyntheticGuppi raw;
    Bytes32 key{};
    Bytes16 iv{};
    std::uint64_t limitNumFFTs = 0;
    float memoryGB = 2.6e-6f;  // two 16 x 16 tiles a pass without IQ
};

TEST_F(Tiler0Fixture, PlansPassesOverTheBand) {
    const auto names = writeFiles(1);
    auto record = makeRecord(names, false);
    test::ScopedLogCapture capture("Stage1", spdlog::level::debug);
    Tiler0 tiler(rawDir(), (tmp / "prep").string(), record, true, memoryGB, true);
    EXPECT_EQ(tiler.getPassTileCount(), 2u);
    StageProgress progress;
    tiler.process(progress);
    EXPECT_TRUE(progress.done.load());
    EXPECT_FALSE(progress.stopped.load());

    // Band 1494.7 .. 1506.7 MHz with 3 MHz tiles: tiles 498 .. 502, two a pass.
    std::vector<std::string> passes;
    const std::regex usingTiles(R"(Using tiles \[(\d+), (\d+)\))");
    const std::string text = capture.text();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), usingTiles); it != std::sregex_iterator(); ++it) {
        passes.push_back((*it)[1].str() + "-" + (*it)[2].str());
    }
    // The fourth pass finds no channel and ends the passes.
    const std::vector<std::string> expected{"498-500", "500-502", "502-504", "504-506"};
    EXPECT_EQ(passes, expected);
    EXPECT_TRUE(capture.contains("Unable to find channel containing frequency range of interest. We're done!"));
    EXPECT_TRUE(capture.contains("active channels: [0, 2)"));
    EXPECT_TRUE(capture.contains("active channels: [1, 4)"));
    EXPECT_TRUE(capture.contains("active channels: [3, 4)"));
}

TEST_F(Tiler0Fixture, ABandEndingOnAPassEdgeEndsThePassesThere) {
    // Band 1494 .. 1506 MHz: tiles 498 .. 501, two a pass. The third pass begins at
    // 1506 MHz, where channel 3 ends: it touches the pass but fills no tile of it.
    raw.obsfreq_mhz = 1500.0;
    const auto names = writeFiles(1);
    auto record = makeRecord(names, true);
    memoryGB = 1.3e-5f;  // two 16 x 16 tiles a pass with IQ
    const std::string prep = (tmp / "prep").string();
    test::ScopedLogCapture capture("Stage1", spdlog::level::debug);
    const StageRun run = runStage1(record, prep);
    EXPECT_TRUE(run.done);
    EXPECT_FALSE(run.stopped);
    EXPECT_TRUE(capture.contains("Using tiles [502, 504)"));
    EXPECT_TRUE(capture.contains("The band ends where this pass begins (1506 MHz). We're done!"));

    runStage2(record, prep);
    const auto set = loadTMM(tmm_path(prep, record->basename, false), false, spdlog::get("Stage2"), 0, record->tmmHash);
    std::set<std::int64_t> fis;
    std::set<std::int64_t> tis;
    for (const auto& m : *set) {
        fis.insert(m->fi);
        tis.insert(m->ti);
    }
    EXPECT_EQ(fis, (std::set<std::int64_t>{498, 499, 500, 501}));
    EXPECT_GE(tis.size(), 2u) << "the recording must span more than one tile row";
}

TEST_F(Tiler0Fixture, ProgressCountsTheRecordedAreaOnce) {
    // Passes of two 3 MHz tiles reach past the 12 MHz band on both sides.
    const auto names = writeFiles(2);
    auto record = makeRecord(names, false);
    Tiler0 tiler(rawDir(), (tmp / "prep").string(), record, false, memoryGB, true);
    StageProgress progress;
    tiler.process(progress);
    ASSERT_TRUE(progress.completed());
    const double seconds = 2.0 * static_cast<double>(raw.ntime * raw.blocks_per_file) / (raw.chan_bw_mhz * 1e6);
    const double area = seconds * static_cast<double>(raw.obsnchan) * raw.chan_bw_mhz * 1e6;
    // Rows are counted by their hop, so the last half FFT of the recording is not.
    EXPECT_NEAR(progress.value.load(), area, 0.05 * area);
}

TEST_F(Tiler0Fixture, RefusesARecordingWithOnePolarisation) {
    raw.npol_card = "1";
    const auto names = writeFiles(1);
    auto record = makeRecord(names, false);
    try {
        Tiler0 tiler(rawDir(), (tmp / "prep").string(), record, false, memoryGB, true);
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        // The reader refuses the header before the tiler sees it.
        EXPECT_NE(std::string(e.what()).find("polarizations 1"), std::string::npos) << e.what();
    }
}

TEST_F(Tiler0Fixture, StopBeforeProcessIsDoneButStoppedAndWritesNoCheckpoint) {
    const auto names = writeFiles(1);
    auto record = makeRecord(names, false);
    const std::string prep = (tmp / "prep").string();
    Tiler0 tiler(rawDir(), prep, record, false, memoryGB, true);
    tiler.request_stop();
    StageProgress progress;
    tiler.process(progress);  // no hash-mismatch failure: nothing was written
    EXPECT_TRUE(progress.done.load());
    EXPECT_TRUE(progress.stopped.load());
    EXPECT_FALSE(progress.completed());
    EXPECT_EQ(progress.checkpoints.load(), 0u);
    EXPECT_FALSE(fs::exists(chk_path(prep, record->basename)));
}

TEST_F(Tiler0Fixture, FreshStartIgnoresFragmentsOfAnInterruptedRun) {
    const auto names = writeFiles(1);
    auto record = makeRecord(names, false);
    const std::string prep = (tmp / "prep").string();
    runStage1(record, prep);
    const std::string reference = test::read_file_text(tmm_path(prep, record->basename, true));
    ASSERT_FALSE(reference.empty());
    // The checkpoint is lost, the fragments stay: a new run must not append to them.
    fs::remove(chk_path(prep, record->basename));
    auto again = makeRecord(names, false);
    const StageRun run = runStage1(again, prep);
    EXPECT_TRUE(run.done && !run.stopped);
    EXPECT_EQ(test::read_file_text(tmm_path(prep, record->basename, true)), reference);
    EXPECT_EQ(again->tmmHash, blake3_file_hex(tmm_path(prep, record->basename, true)));
}

TEST_F(Tiler0Fixture, RecordsAppendedBehindTheWritersBackAreRefused) {
    const auto names = writeFiles(2);
    auto record = makeRecord(names, false);
    const std::string prep = (tmp / "prep").string();
    const std::string tmm = tmm_path(prep, record->basename, true);
    Tiler0 tiler(rawDir(), prep, record, false, memoryGB, true);
    auto logger = spdlog::get("Stage1");
    // After the first saved row, something else appends a record to the fragment index.
    auto sink = std::make_shared<TriggerSink>("save tiles to disk", 2, [&tmm] {
        std::ofstream(tmm, std::ios::binary | std::ios::app) << std::string(kMetadatumRecordBytes, 'x');
    });
    logger->sinks().push_back(sink);
    const std::string chk = chk_path(prep, record->basename);
    StageProgress progress;
    try {
        tiler.process(progress);
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Meta file " + tmm + " has hash"), std::string::npos) << e.what();
    }
    std::erase(logger->sinks(), sink);
    EXPECT_FALSE(progress.done.load()) << "a failed stage is never reported as done";
    EXPECT_TRUE(fs::exists(chk)) << "the checkpoint of the first row stays";
}

TEST_F(Tiler0Fixture, MergedMetadataIsUniqueOrderedAndMatchesTheRecord) {
    const auto names = writeFiles(2);
    auto record = makeRecord(names, true);
    const std::string prep = (tmp / "prep").string();
    const StageRun run = runStage1(record, prep);
    EXPECT_TRUE(run.done);
    EXPECT_FALSE(run.stopped);
    EXPECT_GT(run.checkpoints, 0u);
    EXPECT_EQ(record->tmmHash, blake3_file_hex(tmm_path(prep, record->basename, true)));
    EXPECT_EQ(record->iqmHash, blake3_file_hex(iqm_path(prep, record->basename, true)));
    EXPECT_LT(record->bounds.power.min, record->bounds.power.max);

    runStage2(record, prep);
    const std::string merged = tmm_path(prep, record->basename, false);
    EXPECT_EQ(record->tmmHash, blake3_file_hex(merged));
    EXPECT_EQ(record->iqmHash, blake3_file_hex(iqm_path(prep, record->basename, false)));
    // Without skipping, a repeated key raises: the merged set is unique.
    const auto set = loadTMM(merged, false, spdlog::get("Stage2"), 0, record->tmmHash);
    ASSERT_FALSE(set->empty());
    // The file lists the records in comparator order.
    const std::string bytes = test::read_file_text(merged);
    ASSERT_EQ(bytes.size(), set->size() * kMetadatumRecordBytes);
    std::size_t i = 0;
    for (const auto& expected : *set) {
        MetadatumRecord r{};
        std::copy_n(bytes.data() + i * kMetadatumRecordBytes, kMetadatumRecordBytes, r.begin());
        const auto actual = TelMetadatum::from_record(r);
        EXPECT_EQ(actual->key_string(), expected->key_string()) << "record " << i;
        ++i;
    }
    // Every level-0 tile of the band appears: 5 frequency tiles in each time row.
    std::set<std::int64_t> fis;
    for (const auto& m : *set) {
        fis.insert(m->fi);
    }
    EXPECT_EQ(fis, (std::set<std::int64_t>{498, 499, 500, 501, 502}));
}

TEST_F(Tiler0Fixture, AStartOnATileRowEdgeStartsThatRow) {
    // A grid and a recording start next to one of its row edges such that the plain
    // quotient of start and grid names the row before, while the planes (which compare
    // with the row edges) find the start after that row's end.
    const PrecTime t0(raw.start_unix_seconds());
    const double nominal = 8.0 * raw.tbin() * 16;
    PrecTime grid;
    PrecTime start;
    std::uint64_t pktidx = 0;
    std::int64_t row = 0;
    for (int j = 0; j < 100000 && row == 0; ++j) {
        const PrecTime candidate(nominal * (1.0 + j * 1e-9));
        const std::int64_t edge = grid_index(candidate, t0) + 1 + (j * 7919) % 1000;
        const auto p = std::llround((grid_time(candidate, edge) - t0).to_double() / raw.tbin());
        PrecTime s = t0;
        s += static_cast<double>(p) * raw.tbin();  // as the reader derives a block's start
        const auto quotient = static_cast<std::int64_t>(std::floor((s / candidate).to_double()));
        if (quotient < grid_index(candidate, s) && s > grid_time(candidate, quotient + 1)) {
            grid = candidate;
            start = s;
            pktidx = static_cast<std::uint64_t>(p);
            row = grid_index(candidate, s);
        }
    }
    ASSERT_NE(row, 0) << "no grid puts a start on such an edge";
    raw.first_pktidx = pktidx;
    const auto names = writeFiles(1);
    {
        GuppiReader reader((fs::path(rawDir()) / names.front()).string(), false, false);
        ASSERT_TRUE(reader.advance_block(false));
        ASSERT_EQ(reader.get_block_ptr()->get_start_time().to_string(), start.to_string());
    }
    auto record = makeRecord(names, false);
    record->gridSec = grid.to_double();

    const std::string prep = (tmp / "prep").string();
    const StageRun run = runStage1(record, prep);  // the first batch is not refused as too late
    EXPECT_TRUE(run.done && !run.stopped);
    const auto fragments = loadFragmentedTMM(tmm_path(prep, record->basename, true), spdlog::get("Stage2"),
                                             record->tmmHash);
    ASSERT_FALSE(fragments->empty());
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : *fragments) {
        first = std::min(first, m->ti);
    }
    EXPECT_EQ(first, row);
}

// ---------------------------------------------------------------- stop and resume

struct StopCase {
    const char* name;
    bool iq;
    std::uint64_t files;
    std::uint64_t blocksPerFile;
    double secondObsfreq;  // 0: every file at the first one's centre frequency
    std::uint64_t gapBeforeBlock2 = 0;  // missing samples
    // After a gap the IQ rows cannot be rebuilt from the raw data: a resume lays the IQ
    // grid anew, so only the spectrogram files are compared.
    bool compareIQ = true;
    float memoryGB = 0.0f;  // 0: the fixture's budget
};

// The merged files that a stop and resume must reproduce.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> files, bool withIQ) {
    if (!withIQ) {
        std::erase_if(files, [](const auto& f) {
            const auto ext = fs::path(f.first).extension();
            return ext == ".iqs" || ext == ".iqm";
        });
    }
    return files;
}

class StopResume : public Tiler0Fixture, public testing::WithParamInterface<StopCase> {};

TEST_P(StopResume, EveryStopThenResumeGivesTheUninterruptedFiles) {
    const StopCase& c = GetParam();
    if (c.memoryGB > 0.0f) memoryGB = c.memoryGB;
    raw.blocks_per_file = c.blocksPerFile;  // every save syncs two files: keep the runs short
    if (c.gapBeforeBlock2 != 0) {
        raw.gaps_before_block[2] = c.gapBeforeBlock2;
    }
    std::vector<std::string> names = writeFiles(c.files);
    if (c.secondObsfreq != 0.0) {
        // A second file group at another centre frequency, continuing in time.
        test::SyntheticGuppi second = raw;
        second.obsfreq_mhz = c.secondObsfreq;
        const auto path = fs::path(rawDir()) / "blc00_guppi_test_b.raw";
        second.write_file(path, raw.blocks_per_file * c.files);
        names.push_back(path.filename().string());
    }

    const std::string referencePrep = (tmp / "reference").string();
    auto reference = makeRecord(names, c.iq);
    runStage1(reference, referencePrep);
    runStage2(reference, referencePrep);
    const auto expected = comparable(mergedFiles(referencePrep, reference->basename), c.compareIQ);

    // Stop after the k-th raw block was handled, for every k until a run is no longer stopped.
    int stops = 0;
    for (int k = 1; k < 1000; ++k) {
        const std::string prep = (tmp / ("run" + std::to_string(k))).string();
        auto record = makeRecord(names, c.iq);
        const StageRun first = runStage1(record, prep, "Current Time:", k);
        if (!first.stopped) {
            break;
        }
        ++stops;
        EXPECT_TRUE(first.done);
        const StageRun second = runStage1(record, prep);
        ASSERT_FALSE(second.stopped) << "stop at block " << k;
        runStage2(record, prep);
        EXPECT_EQ(comparable(mergedFiles(prep, record->basename), c.compareIQ), expected) << "stop at block " << k;
        EXPECT_EQ(record->tmmHash, reference->tmmHash) << "stop at block " << k;
        EXPECT_EQ(record->bounds.power.min, reference->bounds.power.min) << "stop at block " << k;
        EXPECT_EQ(record->bounds.power.max, reference->bounds.power.max) << "stop at block " << k;
        fs::remove_all(prep);
    }
    EXPECT_GT(stops, 5);

    // A stop right after each group's end ("Done") resumes with the next group.
    for (int k = 1; k <= 2; ++k) {
        const std::string prep = (tmp / ("group" + std::to_string(k))).string();
        auto record = makeRecord(names, c.iq);
        const StageRun first = runStage1(record, prep, "Done", k);
        if (!first.stopped) {
            break;
        }
        runStage1(record, prep);
        runStage2(record, prep);
        EXPECT_EQ(comparable(mergedFiles(prep, record->basename), c.compareIQ), expected) << "stop after group " << k;
        fs::remove_all(prep);
    }
}

const StopCase kStopCases[] = {
    {"spectrogram_one_group", false, 2, 3, 0.0},
    {"spectrogram_two_groups", false, 1, 3, 1503.7},
    {"with_iq", true, 1, 5, 0.0},
    {"spectrogram_with_gaps", false, 1, 5, 0.0, 2003},
    {"iq_with_gaps", true, 1, 5, 0.0, 43, false},
    // Budgets that hold a second tile row: rows are encoded while the next one fills.
    {"spectrogram_rows_saved_while_the_next_fills", false, 2, 3, 0.0, 0, true, 3e-5f},
    {"iq_rows_saved_while_the_next_fills", true, 1, 8, 0.0, 0, true, 1.0f},
};

INSTANTIATE_TEST_SUITE_P(Stops, StopResume, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A run killed between the two saves of one time gap: the partial batch before the gap
// completed a row of tiles (saved, checkpoint), and the move to the later tile row of
// the block after the gap had not happened yet. The resumed run must make that move.
class KilledInsideAGap : public Tiler0Fixture, public testing::WithParamInterface<bool> {};

TEST_P(KilledInsideAGap, ResumeGivesTheUninterruptedFiles) {
    const bool iq = GetParam();
    raw.blocks_per_file = 8;
    raw.gaps_before_block[5] = 2000;  // 300 samples before it: the partial batch crosses a tile row
    const auto names = writeFiles(1);
    const std::string reference = (tmp / "reference").string();
    auto record = makeRecord(names, iq);
    runStage1(record, reference);
    runStage2(record, reference);

    // A second run, whose folder is copied when the move is about to happen: the files
    // a kill at that moment leaves.
    const std::string prep = (tmp / "prep").string();
    const std::string killed = (tmp / "killed").string();
    {
        test::ScopedLogCapture capture("Stage1", spdlog::level::debug);
        Tiler0 tiler(rawDir(), prep, makeRecord(names, iq), false, memoryGB, true);
        auto logger = spdlog::get("Stage1");
        bool copied = false;
        auto sink = std::make_shared<TriggerSink>("currentTimeIndex < newTimeIndex", 1, [&] {
            fs::copy(prep, killed, fs::copy_options::recursive);
            copied = true;
        });
        logger->sinks().push_back(sink);
        StageProgress progress;
        tiler.process(progress);
        std::erase(logger->sinks(), sink);
        ASSERT_TRUE(copied);
        ASSERT_TRUE(capture.contains("tf.addPartialBatch: saveFilledTiles")) << "the gap saves no row first";
    }

    auto resumed = makeRecord(names, iq);
    const StageRun run = runStage1(resumed, killed);
    EXPECT_TRUE(run.done && !run.stopped);
    runStage2(resumed, killed);
    EXPECT_EQ(comparable(mergedFiles(killed, resumed->basename), false),
              comparable(mergedFiles(reference, record->basename), false));
    EXPECT_EQ(resumed->tmmHash, record->tmmHash);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledInsideAGap, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return std::string(info.param ? "with_iq" : "spectrogram"); });

// ---------------------------------------------------------------- time gaps

struct GapCase {
    const char* name;
    std::uint64_t gapSamples;  // before block 2
    bool earlierFile;          // second file restarts two blocks earlier
    const char* expectedLog;
    bool newTileRow;
    bool iq = false;
};

class TimeGaps : public Tiler0Fixture, public testing::WithParamInterface<GapCase> {};

TEST_P(TimeGaps, AreAlignedWithoutLosingRows) {
    const GapCase& c = GetParam();
    std::vector<std::string> names;
    if (c.earlierFile) {
        fs::create_directories(rawDir());
        raw.blocks_per_file = 4;
        raw.write_file(fs::path(rawDir()) / "blc00_guppi_a.raw", 0);
        raw.write_file(fs::path(rawDir()) / "blc00_guppi_b.raw", 2);  // blocks 2..5: two overlap
        names = {"blc00_guppi_a.raw", "blc00_guppi_b.raw"};
    } else {
        raw.gaps_before_block[2] = c.gapSamples;
        names = writeFiles(1);
    }
    auto record = makeRecord(names, c.iq);
    const std::string prep = (tmp / "prep").string();
    test::ScopedLogCapture capture("Stage1", spdlog::level::debug);
    const StageRun run = runStage1(record, prep);
    EXPECT_TRUE(run.done && !run.stopped);
    EXPECT_TRUE(capture.contains(c.expectedLog)) << c.name;

    const auto fragments = loadFragmentedTMM(tmm_path(prep, record->basename, true), spdlog::get("Stage2"),
                                             record->tmmHash);
    std::set<std::int64_t> rows;
    for (const auto& m : *fragments) {
        rows.insert(m->ti);
    }
    ASSERT_FALSE(rows.empty());
    const bool jumped = *rows.rbegin() - *rows.begin() + 1 > static_cast<std::int64_t>(rows.size());
    EXPECT_EQ(jumped, c.newTileRow) << c.name;
    // The row before the gap is saved with its rows: every time row has all its frequency tiles.
    for (const std::int64_t ti : rows) {
        const auto n = std::count_if(fragments->begin(), fragments->end(), [ti](const auto& m) { return m->ti == ti; });
        EXPECT_EQ(n, 5) << "time row " << ti;
    }
    runStage2(record, prep);
}

const GapCase kGapCases[] = {
    {"drop_block_that_starts_early", 0, true, "Dropping block", false},
    {"zero_fill_small_gap", 3, false, "Adding 3 zeros to rawSplitBlock", false},
    {"gap_of_several_rows", 40, false, "row gap: 5 rows", false},
    {"gap_into_a_later_tile_row", 2000, false, "currentTimeIndex < newTimeIndex", true},
    {"iq_zero_fill_small_gap", 3, false, "Adding 3 zeros to rawSplitBlock", false, true},
    {"iq_gap_of_several_rows", 43, false, "row gap: 5 rows", false, true},
    {"iq_gap_into_a_later_tile_row", 2003, false, "currentTimeIndex < newTimeIndex", true, true},
};

INSTANTIATE_TEST_SUITE_P(Gaps, TimeGaps, testing::ValuesIn(kGapCases),
                         [](const testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// IQ rows across a gap inside one file: blocks 0-2 give rows 0-21 (the last completed
// with zeros), blocks 3-4 give 14 rows from the nearest row to their start. Rows count
// from the pass's start in row periods (one IQ tile pixel row each).
struct IQGapCase {
    const char* name;
    std::uint64_t gapSamples;  // before block 3
    std::int64_t firstRowAfterGap;
};

class IQRowsAcrossAGap : public Tiler0Fixture, public testing::WithParamInterface<IQGapCase> {};

TEST_P(IQRowsAcrossAGap, EveryRowIsStoredOnceAtItsTime) {
    const IQGapCase& c = GetParam();
    raw.gaps_before_block[3] = c.gapSamples;
    memoryGB = 1.0f;  // one pass: passes that share a channel would each store its IQ tiles
    const auto names = writeFiles(1);
    auto record = makeRecord(names, true);
    const std::string prep = (tmp / "prep").string();
    const StageRun run = runStage1(record, prep);
    ASSERT_TRUE(run.done && !run.stopped);

    const auto records = test::read_records<IQMetadatum>(iqm_path(prep, record->basename, true));
    ASSERT_FALSE(records.empty());
    const PrecTime passStart(static_cast<std::int64_t>(std::floor(raw.start_unix_seconds())),
                             raw.start_unix_seconds() - std::floor(raw.start_unix_seconds()));

    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> keys;
    std::map<std::pair<std::int64_t, std::int64_t>, std::map<std::int64_t, int>> rowsOfColumn;  // (ci, fi)
    for (const auto& r : records) {
        EXPECT_TRUE(keys.insert({r->fes, r->ci, r->ti, r->fi}).second)
            << "key stored twice: fes " << r->fes << " ci " << r->ci << " ti " << r->ti << " fi " << r->fi;
        const auto bytes = test::tile_bytes(*r, [&](std::uint64_t n) { return iqs_path(prep, record->basename, n, true); });
        flatbuffers::Verifier verifier(bytes.data(), bytes.size());
        ASSERT_TRUE(fb::VerifyIQSampleTileBuffer(verifier));
        const fb::IQSampleTile* tile = fb::GetIQSampleTile(bytes.data());
        ASSERT_NE(tile->origin(), nullptr);
        const PrecTime origin(tile->origin()->originSec(), tile->origin()->originFrac());
        EXPECT_NEAR((origin - passStart).to_double(), 0.0, 1e-9) << "every tile counts time from the pass start";
        ASSERT_NE(tile->maskImage(), nullptr);
        const cv::Mat mask = cv::imdecode(
            std::vector<std::uint8_t>(tile->maskImage()->begin(), tile->maskImage()->end()), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(mask.rows, 16);
        for (int y = 0; y < mask.rows; ++y) {
            if (cv::countNonZero(mask.row(y)) != 0) {
                ++rowsOfColumn[{r->ci, r->fi}][r->ti * 16 + y];
            }
        }
    }
    std::map<std::int64_t, int> expected;
    for (std::int64_t k = 0; k < 22; ++k) expected[k] = 1;
    for (std::int64_t k = 0; k < 14; ++k) expected[c.firstRowAfterGap + k] = 1;
    ASSERT_FALSE(rowsOfColumn.empty());
    for (const auto& [column, rows] : rowsOfColumn) {
        EXPECT_EQ(rows, expected) << c.name << ": channel " << column.first << ", frequency tile " << column.second;
    }
}

const IQGapCase kIQGapCases[] = {
    {"whole_rows", 44, 28},            // the block after the gap starts at sample 224 = row 28
    {"between_rows", 43, 28},          // sample 223: the nearest row
    {"into_a_later_tile_row", 2004, 273},
};

INSTANTIATE_TEST_SUITE_P(Gaps, IQRowsAcrossAGap, testing::ValuesIn(kIQGapCases),
                         [](const testing::TestParamInfo<IQGapCase>& info) { return std::string(info.param.name); });

TEST_F(Tiler0Fixture, LimitOnFFTsEndsEveryPassEarly) {
    limitNumFFTs = 25;
    const auto names = writeFiles(1);
    auto record = makeRecord(names, false);
    const std::string prep = (tmp / "prep").string();
    test::ScopedLogCapture capture("Stage1", spdlog::level::debug);
    const StageRun run = runStage1(record, prep);
    EXPECT_FALSE(run.stopped);
    EXPECT_TRUE(capture.contains("Limiting number of FFTs to 25"));
    EXPECT_TRUE(capture.contains("adding partial batch at time"));
    // 25 rows of 16 fit into two 16-row tiles of every pass.
    const auto fragments = loadFragmentedTMM(tmm_path(prep, record->basename, true), spdlog::get("Stage2"),
                                             record->tmmHash);
    std::set<std::int64_t> rows;
    for (const auto& m : *fragments) {
        rows.insert(m->ti);
    }
    EXPECT_LE(rows.size(), 3u);
    // Resuming after the limit leaves nothing to do and changes nothing.
    const std::string before = test::read_file_text(tmm_path(prep, record->basename, true));
    runStage1(record, prep);
    EXPECT_EQ(test::read_file_text(tmm_path(prep, record->basename, true)), before);
}

// Tile rows saved while the next one fills: a budget that holds a second row of tiles
// and one that does not give the same files; a stop while a row's save is in flight
// writes that row and its checkpoint, and the resumed run gives the same files again.
TEST_F(Tiler0Fixture, RowsSavedWhileTheNextFillsGiveTheFilesOfRowsSavedInTurn) {
    raw.blocks_per_file = 12;
    const auto names = writeFiles(1);
    const MergedRun expected =
        sameFilesAtBudgets(names, {{8e-6f, "Tile rows are saved in turn: the memory budget holds no second row"},
                                   {3e-5f, "Tile rows are saved while the next row fills"}});
    memoryGB = 3e-5f;
    EXPECT_GE(stopsAtRowSavesResumeTo(names, expected, 1), 2);
}

// Blocks read while the block before is transformed: a budget that holds a second block and
// one that does not give the same files, across a time gap and a change of file; a stop at
// any row save, with a block read ahead, resumes to the same files again.
TEST_F(Tiler0Fixture, BlocksReadAheadGiveTheFilesOfBlocksReadInTurn) {
    raw.ntime = 600;  // 9600 bytes a block: more than a budget of five tiles holds beside them
    raw.blocks_per_file = 2;
    raw.gaps_before_block = {{2, 100}, {3, 9}};
    const auto names = writeFiles(2);
    const MergedRun expected =
        sameFilesAtBudgets(names, {{8e-6f, "Blocks are read in turn: the memory budget holds no second block"},
                                   {3e-5f, "Blocks are read while the block before is transformed"}});
    memoryGB = 3e-5f;
    // Every fourth row save: stops inside and at the ends of blocks.
    EXPECT_GE(stopsAtRowSavesResumeTo(names, expected, 4), 3);
}

TEST_F(Tiler0Fixture, LimitOnFFTsHoldsAcrossAStopAndResume) {
    limitNumFFTs = 25;
    raw.blocks_per_file = 8;
    const auto names = writeFiles(1);
    const std::string referencePrep = (tmp / "reference").string();
    auto reference = makeRecord(names, false);
    runStage1(reference, referencePrep);
    runStage2(reference, referencePrep);
    const auto expected = mergedFiles(referencePrep, reference->basename);

    // Stops after each of the first blocks: the rows of the first pass are 16 (a saved
    // tile row and its checkpoint) plus up to 9 more.
    int stops = 0;
    for (int k = 3; k <= 6; ++k) {
        const std::string prep = (tmp / ("run" + std::to_string(k))).string();
        auto record = makeRecord(names, false);
        const StageRun first = runStage1(record, prep, "Current Time:", k);
        ASSERT_TRUE(first.stopped) << "stop at block " << k;
        ++stops;
        const StageRun second = runStage1(record, prep);
        ASSERT_FALSE(second.stopped);
        runStage2(record, prep);
        EXPECT_EQ(mergedFiles(prep, record->basename), expected) << "stop at block " << k;
        EXPECT_EQ(record->tmmHash, reference->tmmHash) << "stop at block " << k;
    }
    EXPECT_EQ(stops, 4);
}

}  // namespace
}  // namespace telmora
