// The collection record of a job: its transform from the selection and the options, and
// its extent from the downloaded raw files' headers.

#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/engine/engine.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/raw_file_entry.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Checks how an engine fills in a job's collection record in two steps. First the identity and the
// record are made from the file list and options, which fixes the transform size, overlap and
// grid. Then the headers of the raw files on disk supply the bounds in time and frequency, and are
// compared with what the record already says. The first test needs no files; the fixture writes
// synthetic recordings, lists them as a job and runs the first step, so that a test can alter the
// files or the job before the second.
constexpr const char* kStem = "blc07_guppi_60000_43200_TEST_0001";

// A job on one catalogue file of the given sample rate.
JobParams job_at_rate(double rate, float bin) {
    // The rate reaches the engine as its inverse, the sample time tbin. No file is opened for this
    // job, so the link and digest merely have to be present.
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = "TEST-OBJECT";
    f->downlink_link = "http://127.0.0.1/files/one.raw";
    f->md5_sum = "0123456789abcdef0123456789abcdef";
    f->tbin = 1.0 / rate;
    JobParams job;
    job.desired_bin_size = bin;
    job.files.insert(f);
    return job;
}

TEST(MetadataInit, TransformFollowsTheSampleRateAndBinSize) {
    test::register_test_loggers();
    struct Case {
        const char* name;
        double rate;
        float bin;
        std::uint64_t nfft;
        std::uint64_t overlap;
    };
    // The expected nfft is the first power of two above rate / bin: 3e6 / 3000 = 1000 gives 1024,
    // and an exact quotient of 4 gives 8, not 4. A bin wider than the rate gives 0.75 and so 1.
    // The overlap is half of nfft in whole numbers, hence 0 for nfft 1.
    const std::vector<Case> cases = {
        {"BinAboveRate", 3e6, 4e6f, 1, 0},
        {"QuotientFour", 3e6, 750000.0f, 8, 4},
        {"FineBins", 2929687.5, 10.0f, 524288, 262144},
        {"DemoBins", 3e6, 3000.0f, 1024, 512},
    };
    Engine engine(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobParams job = job_at_rate(c.rate, c.bin);
        // The identity comes first, because the record takes its basename from the collection ID.
        EngineTestAccess::job_identity(engine, job);
        const auto record = EngineTestAccess::create_tmc_metadata(engine, job);
        EXPECT_EQ(record->nfft, c.nfft);
        EXPECT_EQ(record->overlap, c.overlap);
        EXPECT_EQ(record->basename, job.collection_id);
        // A grid step is 1024 bins in frequency and 1024 hops in time, a hop being nfft - overlap
        // samples. For DemoBins that is 3e6 Hz and 512 / 3e6 * 1024, about 0.175 s.
        EXPECT_DOUBLE_EQ(record->gridHz, c.rate / static_cast<double>(c.nfft) * 1024.0);
        EXPECT_DOUBLE_EQ(record->gridSec, static_cast<double>(c.nfft - c.overlap) / c.rate * 1024.0);
        EXPECT_EQ(record->provider, Provider::UNKNOWN);
        EXPECT_EQ(record->version, "2.1.1");
        EXPECT_EQ(job.metadata, record);
        EXPECT_EQ(EngineTestAccess::create_tmc_metadata(engine, job), record) << "made once per job";
    }
}

class MetadataInitFiles : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        engine_ = std::make_unique<Engine>(nullptr);
        // 1 MHz channels: R = 1e6; 65536 samples per channel and file (0.065536 s).
        raw_.chan_bw_mhz = 1.0;
        raw_.ntime = 16384;
        raw_.blocks_per_file = 4;
    }

    fs::path downloads() const { return dir_.path() / "downloads"; }

    // Writes the files, lists them and fixes the job's identity and record.
    JobParams job(std::uint64_t files, std::uint64_t limit = 0, float bin = 1500.0f) {
        fs::create_directories(downloads());
        const auto paths = raw_.write_files(downloads(), kStem, files);
        JobParams j;
        j.desired_bin_size = bin;
        j.limit_num_ffts = limit;
        for (const auto& p : paths) j.files.insert(test::raw_file_entry(p, "http://127.0.0.1/files", "TEST-OBJECT"));
        EngineTestAccess::job_identity(*engine_, j);
        EngineTestAccess::create_tmc_metadata(*engine_, j);
        return j;
    }

    void initialize(const JobParams& j, bool skip_stage_one = false) {
        EngineTestAccess::initialize_tmc_metadata(*engine_, j, downloads(), progress_, j.metadata, skip_stage_one);
    }

    test::TempDir dir_;
    std::unique_ptr<Engine> engine_;
    test::SyntheticGuppi raw_;
    PrepProgress progress_;
};

// Two files of 65536 samples at 1e6 per second follow each other, so the span is 0.131072 s. Four
// channels of 1 MHz around 1500 MHz give the bounds 1498 to 1502 MHz.
TEST_F(MetadataInitFiles, ExtentComesFromTheHeaders) {
    const JobParams j = job(2);
    initialize(j);
    const auto& m = *j.metadata;
    const double start = raw_.start_unix_seconds();
    const double span = 2 * 65536 / 1e6;
    EXPECT_NEAR(m.bounds.time.min, start, 1e-6);
    EXPECT_NEAR(m.bounds.time.max, start + span, 1e-6);
    EXPECT_DOUBLE_EQ(m.bounds.freq.min, 1498e6);
    EXPECT_DOUBLE_EQ(m.bounds.freq.max, 1502e6);
    EXPECT_EQ(m.timestamp, static_cast<std::int64_t>(start));
    EXPECT_EQ(m.provider, Provider::LOCAL);
    EXPECT_EQ(m.description, "TEST-OBJECT");
    ASSERT_EQ(m.frontEndSettings.size(), 2u);
    EXPECT_EQ(m.frontEndSettings[0].channelsHz.size(), 4u);
    // The index counts from zero, so it ends at 1 for two files.
    EXPECT_EQ(progress_.file_index.load(), 1);
    // Times near 1.7e9 s carry about 0.2 microseconds of rounding.
    EXPECT_NEAR(progress_.total_area.load(), span * 4e6, 4.0);
    EXPECT_DOUBLE_EQ(m.uiFreqSpanHz.min, 5.0 * m.hz_per_pixel());
    EXPECT_DOUBLE_EQ(m.uiFreqSpanHz.max, 4e6);
    EXPECT_DOUBLE_EQ(m.uiTimeSpanSec.min, 5.0 / m.hz_per_pixel());
    EXPECT_NEAR(m.uiTimeSpanSec.max, span, 1e-6);
    // With stage one still to run, the power minimum stands at the largest double, so the first
    // measured value will be below it.
    EXPECT_EQ(m.bounds.power.min, std::numeric_limits<double>::max());
    EXPECT_EQ(m.bounds.power.max, 2.2250738585072014e-308);
}

// A negative channel width lists the channels from high to low frequency. The bounds must equal
// those of the ascending recording, and each channel's own range must be ordered too.
TEST_F(MetadataInitFiles, DescendingChannelsStillGiveMinBelowMax) {
    raw_.chan_bw_mhz = -1.0;
    const JobParams j = job(1);
    initialize(j);
    EXPECT_DOUBLE_EQ(j.metadata->bounds.freq.min, 1498e6);
    EXPECT_DOUBLE_EQ(j.metadata->bounds.freq.max, 1502e6);
    for (const auto& channel : j.metadata->frontEndSettings[0].channelsHz) EXPECT_LT(channel.min, channel.max);
}

// nfft 1024 at R = 1e6 gives a hop of 512 samples: 100 FFTs end 0.0512 s after the start.
TEST_F(MetadataInitFiles, FftLimitEndsTheTimeBoundsButNotTheSpan) {
    struct Case {
        const char* name;
        std::uint64_t limit;
        double end_after_start;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"WithinTheData", 100, 0.0512, false},
        {"BeyondTheData", 1000, 0.065536, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous case are removed, so each case sees just the one it writes.
        fs::remove_all(downloads());
        const JobParams j = job(1, c.limit);
        ASSERT_EQ(j.metadata->nfft, 1024u);
        // Capture starts after the job is made, so the warning has to come from the header step.
        // It is checked both ways: 1000 FFTs would need about 0.512 s of a 0.065536 s file, while
        // 100 fit.
        test::ScopedLogCapture log("Engine");
        initialize(j);
        const auto& m = *j.metadata;
        EXPECT_NEAR(m.bounds.time.max - m.bounds.time.min, c.end_after_start, 1e-6);
        EXPECT_NEAR(m.uiTimeSpanSec.max, 0.065536, 1e-6);
        EXPECT_EQ(log.contains("Limiting number of FFTs to " + std::to_string(c.limit) + " exceeds the available data"),
                  c.warned);
    }
}

// Power bounds come from stage one, so a resumed job that skips it has no second chance to measure
// them. Values set beforehand must therefore survive the header step.
TEST_F(MetadataInitFiles, ResumePastStageOneKeepsThePowerBounds) {
    const JobParams j = job(1);
    j.metadata->bounds.power = {-12.5, 47.0};
    initialize(j, true);
    EXPECT_DOUBLE_EQ(j.metadata->bounds.power.min, -12.5);
    EXPECT_DOUBLE_EQ(j.metadata->bounds.power.max, 47.0);
}

// Each case first makes a valid job, then spoils the files or the job before the header step runs.
// The error thus comes from the disagreement between the record and what is found later.
TEST_F(MetadataInitFiles, BadInputNamesItsCause) {
    struct Case {
        const char* name;
        std::function<void(JobParams&)> spoil;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"OnePolarisation",
         [&](JobParams&) {
             // Listed as the two-polarisation recording, downloaded as a one-polarisation file.
             raw_.npol_card = "1";
             raw_.write_files(downloads(), kStem, 1);
         },
         "Invalid number of polarizations 1"},
        {"RateOffTheCatalogue",
         [&](JobParams& j) {
             // The header says 1 MHz channels, the catalogue 2 MHz.
             raw_.chan_bw_mhz = 2.0;
             // The job was listed from a file with 1 MHz channels; the file is now rewritten with
             // 2 MHz ones. The message gives the listed rate first and the header's rate second.
             fs::create_directories(downloads());
             raw_.write_files(downloads(), kStem, 1);
             (void)j;
         },
         "Sample rate is inconsistent! 1000000 vs 2000000"},
        {"MissingFile", [&](JobParams&) { fs::remove_all(downloads()); },
         "Failed to read block during initialize_tmc_metadata()"},
        {"OtherSelection", [&](JobParams& j) { j.collection_id = std::string(32, 'a'); },
         "Collection ID mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(downloads());
        // The spoil functions change this shared generator, so it is set up afresh; otherwise one
        // polarisation or 2 MHz channels would leak into the next case.
        raw_ = test::SyntheticGuppi{};
        raw_.chan_bw_mhz = 1.0;
        raw_.ntime = 16384;
        raw_.blocks_per_file = 1;
        JobParams j = job(1);
        c.spoil(j);
        try {
            initialize(j);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
}

TEST_F(MetadataInitFiles, SummaryNamesTheRange) {
    // The summary prints the bounds, so the header step has to run first.
    const JobParams j = job(1);
    initialize(j);
    test::ScopedLogCapture log("Engine");
    EngineTestAccess::print_collection_info(*engine_, j.metadata);
    EXPECT_TRUE(log.contains("Collection Information:"));
    EXPECT_TRUE(log.contains("Freq range: 1498-1502 MHz")) << log.text();
    EXPECT_TRUE(log.contains("Nfft: 1024"));
    EXPECT_TRUE(log.contains("Overlap: 512"));
}

}  // namespace
}  // namespace telmora
