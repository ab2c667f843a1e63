// The demo's synthetic recording holds what it promises: the drifting carrier sits in the
// channel and at the offset its straight line across all files gives, a burst raises the
// noise of every channel for its time only, and the band shape weakens the outer channels.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <numbers>
#include <vector>

#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

using test::SyntheticGuppi;

constexpr std::uint64_t kChannels = 4;
constexpr double kChannelHz = 1e6;
constexpr std::uint64_t kNtime = 4096;

// Complex samples of polarisation 0 of every channel, the files' blocks one after another.
// Each block is its 80-byte header cards up to END, then the channels one after another.
std::vector<std::vector<std::complex<double>>> read_recording(const std::vector<std::string>& files) {
    std::vector<std::vector<std::complex<double>>> channels(kChannels);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string card(80, ' ');
        while (in.read(card.data(), 80)) {
            if (card.compare(0, 8, "END     ") != 0) continue;
            std::vector<std::int8_t> block(kChannels * kNtime * 4);
            in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
            if (!in) throw std::runtime_error("Short block in " + file);
            for (std::uint64_t c = 0; c < kChannels; ++c) {
                const std::int8_t* samples = block.data() + c * kNtime * 4;
                for (std::uint64_t t = 0; t < kNtime; ++t) channels[c].emplace_back(samples[4 * t], samples[4 * t + 1]);
            }
        }
    }
    return channels;
}

SyntheticGuppi recording() {
    SyntheticGuppi spec;
    spec.obsnchan = kChannels;
    spec.chan_bw_mhz = kChannelHz / 1e6;
    spec.ntime = kNtime;
    spec.blocks_per_file = 4;
    return spec;
}

double rms(const std::vector<std::complex<double>>& samples, std::uint64_t from, std::uint64_t count) {
    double sum = 0.0;
    for (std::uint64_t t = from; t < from + count; ++t) sum += std::norm(samples[t]);
    return std::sqrt(sum / static_cast<double>(count));
}

struct DriftCase {
    const char* name;
    double fraction;  // of the whole recording
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class SyntheticDriftTest : public testing::TestWithParam<DriftCase> {};

TEST_P(SyntheticDriftTest, CarrierFollowsItsLineAcrossFiles) {
    test::TempDir folder;
    SyntheticGuppi spec = recording();
    const double seconds = 3.0 * spec.file_seconds();
    const double from_hz = 0.3e6;
    const double to_hz = 3.7e6;
    spec.drifts = {test::SyntheticDrift{from_hz, (to_hz - from_hz) / seconds, 40.0}};
    const auto channels = read_recording(spec.write_files(folder.path(), "drift", 3));
    const std::uint64_t total = channels[0].size();
    ASSERT_EQ(total, 3 * spec.blocks_per_file * kNtime);

    constexpr std::uint64_t kWindow = 256;
    const auto first = static_cast<std::uint64_t>(GetParam().fraction * static_cast<double>(total - kWindow));
    const double middle_s = (static_cast<double>(first) + kWindow / 2.0) * spec.tbin();
    const double expected_hz = from_hz + (to_hz - from_hz) * middle_s / seconds;
    const auto expected_channel = static_cast<std::uint64_t>(expected_hz / kChannelHz);
    for (std::uint64_t c = 0; c < kChannels; ++c) {
        // Only the carrier is in the recording (no noise): other channels are silent.
        if (c == expected_channel) {
            EXPECT_NEAR(rms(channels[c], first, kWindow), 40.0, 2.0) << c;
        } else {
            EXPECT_LT(rms(channels[c], first + kWindow / 4, kWindow / 2), 1.0) << c;
        }
    }
    // The carrier's offset from its channel's centre: the strongest of a DFT's bins.
    const double offset_hz = expected_hz - (static_cast<double>(expected_channel) + 0.5) * kChannelHz;
    int best = 0;
    double best_power = -1.0;
    for (int k = -static_cast<int>(kWindow) / 2; k < static_cast<int>(kWindow) / 2; ++k) {
        std::complex<double> sum;
        for (std::uint64_t t = 0; t < kWindow; ++t) {
            sum += channels[expected_channel][first + t] *
                   std::polar(1.0, -2.0 * std::numbers::pi * k * static_cast<double>(t) / kWindow);
        }
        if (std::norm(sum) > best_power) {
            best_power = std::norm(sum);
            best = k;
        }
    }
    const double bin_hz = kChannelHz / kWindow;
    EXPECT_NEAR(best * bin_hz, offset_hz, 1.5 * bin_hz);
}

const DriftCase kDriftCases[] = {
    {"Start", 0.02}, {"FirstFile", 0.2}, {"NearTheMiddle", 0.45}, {"LastFile", 0.8}, {"End", 0.98},
};

INSTANTIATE_TEST_SUITE_P(Times, SyntheticDriftTest, testing::ValuesIn(kDriftCases),
                         [](const testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

struct NoiseCase {
    const char* name;
    bool band_shape;
    bool burst;
    std::uint64_t channel;
    double in_window;  // expected RMS ratio of the window to the quiet reference
    double across;     // expected RMS ratio of the channel to channel 1 outside the burst
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class SyntheticNoiseTest : public testing::TestWithParam<NoiseCase> {};

TEST_P(SyntheticNoiseTest, BurstsAndBandShapeScaleTheNoise) {
    const NoiseCase& c = GetParam();
    test::TempDir folder;
    SyntheticGuppi spec = recording();
    spec.noise_rms = 8.0;
    spec.band_shape = c.band_shape;
    const double seconds = 2.0 * spec.file_seconds();
    // The burst covers the second quarter of the recording.
    if (c.burst) spec.bursts = {test::SyntheticBurst{0.25 * seconds, 0.25 * seconds, 3.0}};
    const auto channels = read_recording(spec.write_files(folder.path(), "noise", 2));
    const std::uint64_t quarter = channels[0].size() / 4;
    const double quiet = rms(channels[c.channel], 2 * quarter + 16, quarter - 32);
    EXPECT_NEAR(rms(channels[c.channel], quarter + 16, quarter - 32) / quiet, c.in_window, 0.08 * c.in_window);
    EXPECT_NEAR(quiet / rms(channels[1], 2 * quarter + 16, quarter - 32), c.across, 0.08 * c.across);
}

// The band gain is 0.35 + 0.65 sin(pi x) at the channel centres x = 1/8, 3/8, 5/8, 7/8.
const double kOuterToInner = (0.35 + 0.65 * std::sin(std::numbers::pi / 8)) / (0.35 + 0.65 * std::sin(3 * std::numbers::pi / 8));

const NoiseCase kNoiseCases[] = {
    {"FlatNoQuietDifference", false, false, 0, 1.0, 1.0},
    {"BurstEveryChannel", false, true, 3, 3.0, 1.0},
    {"BandShapeOuterChannelWeaker", true, false, 0, 1.0, kOuterToInner},
    {"BandShapeOtherOuterChannel", true, false, 3, 1.0, kOuterToInner},
    {"BurstOverBandShape", true, true, 2, 3.0, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SyntheticNoiseTest, testing::ValuesIn(kNoiseCases),
                         [](const testing::TestParamInfo<NoiseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
