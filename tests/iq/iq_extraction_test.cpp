// Extraction of baseband samples from IQ tiles the engine made of a synthetic tone,
// read back through the local backend client.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "client/backends/local_backend_client.h"
#include "client/frontend/iq_proc_sinks/file_sink.h"
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "client/portal/iq_assembler.h"
#include "client/portal/raw_data_processing.h"
#include "common/config.h"
#include "common/storage/collection_files.h"
#include "common/storage/tel_metadatum.h"
#include "tests/support/engine_iq_collection.h"
#include "tests/support/backend_waits.h"
#include "tests/support/index_damage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kToneOffsetHz = 1000.0;
constexpr double kAmplitude = 40.0;
constexpr double kRowSeconds = 512.0 / 65536.0;  // half an FFT of 1024 at 65536 samples/s

// Strongest frequency (Hz) of a complex stream at `rate`, by a plain DFT of the whole stream.
struct Peak {
    double hz = 0.0;
    double power = 0.0;
};
Peak strongest(const IQSamples& samples, double rate) {
    cv::Mat x(1, static_cast<int>(samples.size()), CV_32FC2);
    for (std::size_t i = 0; i < samples.size(); ++i) x.at<cv::Vec2f>(0, static_cast<int>(i)) = {samples[i].real(), samples[i].imag()};
    cv::Mat spectrum;
    cv::dft(x, spectrum);
    Peak peak;
    const int n = spectrum.cols;
    for (int k = 0; k < n; ++k) {
        const cv::Vec2f v = spectrum.at<cv::Vec2f>(0, k);
        const double power = double(v[0]) * v[0] + double(v[1]) * v[1];
        if (power > peak.power) {
            peak.power = power;
            peak.hz = (k < n / 2 ? k : k - n) * rate / n;
        }
    }
    return peak;
}

double mean_magnitude(const IQSamples& samples, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += std::abs(samples[i]);
    return sum / static_cast<double>(to - from);
}

// One engine-made collection per test program: the stages take a few seconds.
class EngineTiles {
public:
    EngineTiles(std::uint64_t files) {
        test::EngineIQCollectionSpec spec;
        spec.files = files;
        spec.seconds_per_file = 4.0;
        spec.tone_offset_hz = kToneOffsetHz;
        spec.tone_amplitude = kAmplitude;
        made = test::write_engine_iq_collection(dir / "work", dir / "data" / "public", spec);
    }
    test::TempDir dir;
    test::EngineIQCollection made;
};

class IQExtractionTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::register_test_loggers();
        share_ = std::make_unique<test::TempDir>();
        ::setenv("TELMORA_SHARE", share_->path().c_str(), 1);
        Config::create_instance();
    }
    static void TearDownTestSuite() {
        one_file_.reset();
        Config::release_instance();
        ::unsetenv("TELMORA_SHARE");
        share_.reset();
    }

    void TearDown() override {
        if (assembler_) {
            assembler_->request_stop();
            assembler_->join();
            assembler_.reset();
        }
        client_.reset();
    }

    // Lists and loads the collection through a local backend client without hash checks.
    void open(const EngineTiles& tiles) {
        client_ = test::open_local_collection(tiles.dir / "data", tiles.made.basename);
        assembler_ = std::make_unique<IQAssembler>(client_, tiles.made.basename, "extract");
    }

    // Assembles and extracts the bounds; false when either fails.
    bool extract(const PortalBounds& bounds, ExtractedIQ& out) {
        assembler_->request_assemble_bounds(bounds);
        if (!test::wait_until([&] { return assembler_->state() != IQAssembler::kAssembling; })) return false;
        if (assembler_->state() != IQAssembler::kDone) return false;
        assembler_->extract_iq(bounds, out, 10000);
        return out.ready;
    }

    static PortalBounds around_tone(const EngineTiles& tiles, double t0, double t1, double below, double above) {
        const double fc = tiles.made.tone_channel_centre_hz;
        const double start = tiles.made.start_seconds;
        return PortalBounds(start + t0, start + t1, fc - below, fc + above, 0, 0);
    }

    static inline std::unique_ptr<test::TempDir> share_;
    // Built on first use: each test runs in a process of its own.
    static EngineTiles& one_file() {
        if (!one_file_) one_file_ = std::make_unique<EngineTiles>(1);
        return *one_file_;
    }
    static inline std::unique_ptr<EngineTiles> one_file_;
    std::shared_ptr<LocalBackendClient> client_;
    std::unique_ptr<IQAssembler> assembler_;
};

TEST_F(IQExtractionTest, AToneComesBackAtItsOffsetInPolarisationZeroOnly) {
    open(one_file());
    const PortalBounds bounds = around_tone(one_file(), 1.0, 3.0, 4000.0, 4000.0);
    ExtractedIQ out;
    ASSERT_TRUE(extract(bounds, out));
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), 16000u);
    ASSERT_EQ(out.channels[1].size(), 16000u);
    EXPECT_DOUBLE_EQ(out.bandwidth, 8000.0);
    EXPECT_DOUBLE_EQ(out.center_freq, one_file().made.tone_channel_centre_hz);
    EXPECT_EQ(out.start_time.seconds, static_cast<std::int64_t>(bounds.time_min));

    const Peak tone = strongest(out.channels[0], 8000.0);
    EXPECT_NEAR(tone.hz, kToneOffsetHz, 64.0);
    const Peak other = strongest(out.channels[1], 8000.0);
    EXPECT_LT(other.power, tone.power * 1e-3) << "polarisation 1 holds only noise";
    // The engine's spectra are unnormalised FFTs of 1024 samples; the inverse of a
    // band of cols bins brings a tone back at amplitude x 1024 / 32 in these units.
    const double level = mean_magnitude(out.channels[0], 4000, 12000);
    EXPECT_NEAR(level, kAmplitude * 1024.0 / 32.0, kAmplitude * 1024.0 / 32.0 * 0.1);
}

TEST_F(IQExtractionTest, BandEdgesAreRoundedOutToWholeGroupsOfFourBins) {
    open(one_file());
    const double bin = 64.0;
    const double low = one_file().made.tone_channel_centre_hz - 32768.0;  // the tone channel's lower edge
    const double start = one_file().made.start_seconds;
    struct Case {
        const char* name;
        double f0_bins;
        double f1_bins;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"c0 5 down to 4, c1 9 up to 12", 5.2, 9.2, "Bounds fbin post round: 4 to 12"},
        {"c1 on a multiple of four moves up by four", 5.2, 12.2, "Bounds fbin post round: 4 to 16"},
        {"c1 never passes the region's columns", 1000.2, 1023.9, "Bounds fbin post round: 1000 to 1024"},
        // The band reaches into the channel below, whose region starts at column 0 here.
        {"c0 below the region starts at 0", -3.0, 8.2, "Bounds fbin post round: 0 to 12"},
    };
    for (const Case& c : cases) {
        test::ScopedLogCapture log("IQAssembler_extract", spdlog::level::debug);
        ExtractedIQ out;
        ASSERT_TRUE(extract(PortalBounds(start + 1.0, start + 1.5, low + c.f0_bins * bin, low + c.f1_bins * bin, 0, 0), out))
            << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
    }
}

TEST_F(IQExtractionTest, ACutShorterThanOneRowGivesZeros) {
    open(one_file());
    const double start = one_file().made.start_seconds;
    const double fc = one_file().made.tone_channel_centre_hz;
    // Both ends inside row 128 of the tile.
    const PortalBounds bounds(start + 128.3 * kRowSeconds, start + 128.6 * kRowSeconds, fc - 10000.0, fc + 10000.0, 0, 0);
    test::ScopedLogCapture log("IQAssembler_extract", spdlog::level::debug);
    ExtractedIQ out;
    ASSERT_TRUE(extract(bounds, out));
    EXPECT_TRUE(log.contains("Bounds size is zero"));
    ASSERT_EQ(out.channels[0].size(), static_cast<std::size_t>(20000.0 * 0.3 * kRowSeconds));
    for (const auto& channel : out.channels) {
        for (const auto& sample : channel) ASSERT_EQ(sample, std::complex<float>(0.0f, 0.0f));
    }
}

TEST_F(IQExtractionTest, ARequestStartingBeforeTheRecordingIsCutToIt) {
    open(one_file());
    const PortalBounds bounds = around_tone(one_file(), -0.5, 1.0, 4000.0, 4000.0);
    // The plane holds nothing before the recording: a direct extraction refuses the bounds.
    ExtractedIQ direct;
    EXPECT_FALSE(extract(bounds, direct));

    NoopFileProc proc;
    RawDataOutputs outputs;
    const auto record = client_->get_loaded_collection(one_file().made.basename)->metadata;
    const RawDataResult result = run_raw_data(*assembler_, *record, bounds, NoopFileProc::kId, proc, RawDataSinks{},
                                              outputs, nullptr, spdlog::default_logger());
    ASSERT_TRUE(result.succeeded) << result.error;
    EXPECT_DOUBLE_EQ(result.bounds.time_min, record->bounds.time.min);
    EXPECT_DOUBLE_EQ(result.bounds.time_max, bounds.time_max);
    ASSERT_EQ(outputs.extracted.channels[0].size(), 8000u);
    EXPECT_DOUBLE_EQ(outputs.extracted.time_min, record->bounds.time.min);
    EXPECT_NEAR(strongest(outputs.extracted.channels[0], 8000.0).hz, kToneOffsetHz, 64.0);
}

TEST_F(IQExtractionTest, ABandAcrossTwoChannelsSumsBothRegions) {
    open(one_file());
    // From the tone channel's centre to 32768 Hz into the channel above: the tone sits
    // 31768 Hz below the band's centre.
    const PortalBounds bounds = around_tone(one_file(), 1.0, 1.5, 0.0, 65536.0);
    test::ScopedLogCapture log("IQAssembler_extract", spdlog::level::debug);
    ExtractedIQ out;
    ASSERT_TRUE(extract(bounds, out));
    EXPECT_EQ(out.channels[0].size(), 32768u);
    EXPECT_NEAR(strongest(out.channels[0], 65536.0).hz, kToneOffsetHz - 32768.0, 64.0);
    const std::string text = log.text();
    EXPECT_NE(text.find("channel 1"), std::string::npos) << text;
    EXPECT_NE(text.find("channel 2"), std::string::npos) << text;
}

TEST_F(IQExtractionTest, NoPlaneWithinTheTimeOutFailsAndALaterExtractionSucceeds) {
    open(one_file());
    const PortalBounds bounds = around_tone(one_file(), 1.0, 1.5, 4000.0, 4000.0);
    ExtractedIQ out;
    // Nothing was asked of the worker, so it has committed no plane.
    ASSERT_EQ(assembler_->state(), IQAssembler::kIdle);
    assembler_->extract_iq(bounds, out, 0);
    EXPECT_FALSE(out.ready);
    EXPECT_EQ(assembler_->extraction_state(), IQAssembler::kExtractionFailed);
    ASSERT_TRUE(extract(bounds, out));
    EXPECT_EQ(assembler_->extraction_state(), IQAssembler::kExtractionDone);
}

TEST_F(IQExtractionTest, ARunWritesTheRecordingThroughTheFileSink) {
    open(one_file());
    const fs::path out_dir = share_->path() / "recordings";
    fs::create_directories(out_dir);
    FileSink sink(client_->get_loaded_collection(one_file().made.basename), share_->path());
    sink.set_output_dir(out_dir.string());
    NoopFileProc proc;
    RawDataOutputs outputs;
    struct Case {
        const char* name;
        PortalBounds bounds;
        bool succeeded;
        std::string error;
        std::size_t samples;
    };
    const double start = one_file().made.start_seconds;
    const double fc = one_file().made.tone_channel_centre_hz;
    const std::vector<Case> cases = {
        {"inside", PortalBounds(start + 1, start + 3, fc - 4000, fc + 4000, 0, 0), true, "", 16000},
        // Cut to the recording's four seconds.
        {"reaching past the end", PortalBounds(start + 3, start + 9, fc - 4000, fc + 4000, 0, 0), true, "", 8000},
        {"wholly outside", PortalBounds(start + 1, start + 3, 1e9, 1.000008e9, 0, 0), false, kNoRawData, 0},
    };
    for (const Case& c : cases) {
        const RawDataResult result = run_raw_data(*assembler_, *client_->get_loaded_collection(one_file().made.basename)->metadata,
                                                  c.bounds, NoopFileProc::kId, proc, RawDataSinks{nullptr, &sink}, outputs,
                                                  nullptr, spdlog::default_logger());
        EXPECT_EQ(result.succeeded, c.succeeded) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        if (!c.succeeded) continue;
        EXPECT_EQ(result.sink, &sink) << c.name;
        EXPECT_EQ(outputs.file.channels.at(0).size(), c.samples) << c.name;
        EXPECT_EQ(sink.output_state(), FileSink::kComplete) << c.name;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(out_dir)) files += entry.path().extension() == ".sigmf-data";
    EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace telmora

namespace telmora {
namespace {

TEST_F(IQExtractionTest, TwoRawFilesJoinWithoutGapAtTheirBorder) {
    const EngineTiles two_files(2);
    open(two_files);
    ASSERT_EQ(client_->get_loaded_collection(two_files.made.basename)->metadata->frontEndSettings.size(), 2u);
    const double level = kAmplitude * 1024.0 / 32.0;
    struct Case {
        const char* name;
        double from;
        double to;
    };
    const std::vector<Case> cases = {
        {"inside the second file", 5.0, 7.0},
        {"across the border", 3.0, 5.0},
    };
    for (const Case& c : cases) {
        ExtractedIQ out;
        ASSERT_TRUE(extract(around_tone(two_files, c.from, c.to, 4000.0, 4000.0), out)) << c.name;
        ASSERT_EQ(out.channels[0].size(), 16000u) << c.name;
        EXPECT_NEAR(strongest(out.channels[0], 8000.0).hz, kToneOffsetHz, 64.0) << c.name;
        // Each quarter carries the tone at its level: no silent or doubled stretch.
        for (std::size_t q = 0; q < 4; ++q) {
            const std::size_t from = q * 4000 + (q == 0 ? 200 : 0);
            const std::size_t to = (q + 1) * 4000 - (q == 3 ? 200 : 0);
            EXPECT_NEAR(mean_magnitude(out.channels[0], from, to), level, level * 0.15) << c.name << " quarter " << q;
        }
    }
}

// Overwrites every IQ tile of channel `ci` in the collection's data files with zeros, so
// that none of them passes the reader's checks.
void spoil_channel_tiles(const EngineTiles& tiles, const IQMetadatumSet& index, std::int64_t ci) {
    for (const auto& entry : index) {
        if (entry->ci != ci) continue;
        const auto path = tiles.dir / "data" / "public" / (tiles.made.basename + "-" + std::to_string(entry->file) + ".iqs");
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file) << path;
        file.seekp(static_cast<std::streamoff>(entry->startBytes));
        const std::vector<char> zeros(entry->sizeBytes, 0);
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        ASSERT_TRUE(file) << path;
    }
}

// Leaves the tiles of channel `ci` out of the collection's IQ index and records the new
// index's digest in its details, as a collection recorded without them would be.
void drop_channel_from_index(const EngineTiles& tiles, std::int64_t ci) {
    const fs::path public_dir = tiles.dir / "data" / "public";
    const std::string index = iqm_path(public_dir.string(), tiles.made.basename, false);
    const auto stored = loadIQM(index, false, nullptr, 0, "");
    ASSERT_TRUE(stored) << index;
    auto kept = std::make_shared<IQMetadatumSet>();
    for (const auto& entry : *stored) {
        if (entry->ci != ci) kept->insert(entry);
    }
    ASSERT_LT(kept->size(), stored->size());
    ASSERT_TRUE(write_metadata_file(index, kept, nullptr, nullptr));
    test::reseal_index_digests(public_dir, tiles.made.basename);
}

// Tiles the index lacks are a gap the region has, reported by its share; tiles it has whose
// bytes cannot be used fail the run, which would otherwise carry silence for them.
TEST_F(IQExtractionTest, MissingTilesAreReportedByShareAndARegionWithoutAnyFails) {
    EngineTiles tiles(1);
    // The channel above the tone's (channel 2, from fc + 32768 Hz) has no tile in the index.
    drop_channel_from_index(tiles, 2);
    open(tiles);
    const auto record = client_->get_loaded_collection(tiles.made.basename)->metadata;
    // The channel below the tone's (channel 0, up to fc - 32768 Hz) has no readable tile.
    spoil_channel_tiles(tiles, *client_->get_iq_metadata(tiles.made.basename), 0);
    struct Case {
        const char* name;
        PortalBounds bounds;
        std::string error;  // empty: the run succeeds
        double uncovered_share;
    };
    const double fc = tiles.made.tone_channel_centre_hz;
    const double t0 = tiles.made.start_seconds;
    const std::vector<Case> cases = {
        {"within the tone's channel", around_tone(tiles, 1.0, 1.5, 4000.0, 4000.0), "", 0.0},
        {"half in the unindexed channel", around_tone(tiles, 1.0, 1.5, 0.0, 65536.0), "", 0.5},
        {"only in the unindexed channel", around_tone(tiles, 1.0, 1.5, -40000.0, 48000.0), kNoRawData, 1.0},
        {"outside the recorded band", PortalBounds(t0 + 1.0, t0 + 1.5, 1.0e9, 1.000008e9, 0, 0), kNoRawData, 1.0},
        {"before the recording", PortalBounds(t0 - 9.0, t0 - 8.0, fc - 4000.0, fc + 4000.0, 0, 0), kNoRawData, 1.0},
        {"half in the spoilt channel", around_tone(tiles, 1.0, 1.5, 65536.0, 0.0), damaged_tiles_error(1), 0.0},
        {"only in the spoilt channel", around_tone(tiles, 1.0, 1.5, 48000.0, -40000.0), damaged_tiles_error(1), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoopFileProc proc;
        RawDataOutputs outputs;
        const RawDataResult result = run_raw_data(*assembler_, *record, c.bounds, NoopFileProc::kId, proc,
                                                  RawDataSinks{}, outputs, nullptr, spdlog::default_logger());
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.succeeded, c.error.empty());
        if (result.succeeded) EXPECT_NEAR(result.uncovered_share, c.uncovered_share, 1e-9);
    }
}

}  // namespace
}  // namespace telmora
