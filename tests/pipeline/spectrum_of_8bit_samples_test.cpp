// The spectrum of 8-bit samples kept as read equals, bit for bit, the spectrum of the same
// samples converted to floats first: every decibel value and every complex bin.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/spectrum/guppi_to_spectrum.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using test::SyntheticGuppi;
using test::SyntheticTone;
using test::TempDir;

// Every row a file gives, as stage 1 feeds them: whole rows, a gap's zeros, and the tail
// of each block carried into the next.
struct Rows {
    std::vector<cv::Mat> decibels;
    std::vector<cv::Mat> bins[2];
    std::uint64_t blocks = 0;
    std::uint64_t eight_bit_blocks = 0;
};

struct Case {
    const char* name;
    int nbits;
    std::uint64_t channels;
    std::uint64_t nfft;
    std::uint64_t ntime;
    std::uint64_t blocks;
    bool swap_iq;
    bool invert_channel_order;
    std::uint64_t max_rows;  // rows asked for per call
    std::uint64_t zeros_before_block2;  // zeros added before block 2, as for a short time gap
};

Rows spectrum_of(const std::string& path, const Case& c, bool keep_8bit) {
    GuppiReader reader(path, c.swap_iq, c.invert_channel_order);
    reader.keep_8bit_samples(keep_8bit);
    GuppiToSpectrum g2s(c.nfft, c.nfft / 2, c.channels, 10, !c.invert_channel_order, 0.0, 0.0, 0.0, nullptr);
    Rows rows;
    while (reader.advance_block(true)) {
        const auto block = reader.get_block_ptr();
        ++rows.blocks;
        if (block->samples.empty() && !block->samples_8bit.empty()) ++rows.eight_bit_blocks;
        if (rows.blocks == 2 && c.zeros_before_block2 != 0) {
            g2s.addZeros(std::min(c.zeros_before_block2, g2s.fftSampNeeded));
        }
        g2s.loadBlock(*block);
        const std::uint64_t n = block->shape[1];
        std::uint64_t samps = 0;
        while (n >= g2s.fftSampNeeded + samps) {
            const auto first = static_cast<int>(g2s.currentRow);
            bool complete = false;
            const auto computed = static_cast<int>(g2s.computeRows(samps, c.max_rows, complete));
            for (int r = first; r < first + computed; ++r) {
                rows.decibels.push_back(g2s.specBatch.row(r).clone());
                for (int p = 0; p < 2; ++p) rows.bins[p].push_back(g2s.iqBatch[p].row(r).clone());
            }
        }
        g2s.copySamples(samps, std::min(g2s.nfft - g2s.fftSamp, n - samps));
    }
    return rows;
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

class SpectrumOf8BitSamples : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { test::register_test_loggers(); }
    TempDir dir;
};

TEST_P(SpectrumOf8BitSamples, EqualsTheSpectrumOfConvertedSamples) {
    const Case& c = GetParam();
    SyntheticGuppi spec;
    spec.nbits = c.nbits;
    spec.obsnchan = c.channels;
    spec.ntime = c.ntime;
    spec.blocks_per_file = c.blocks;
    spec.noise_rms = c.nbits == 8 ? 30.0 : 0.0;  // values across the whole 8-bit range, clipped ones included
    spec.tone = SyntheticTone{c.channels / 2, c.nfft / 3, c.nfft, c.nbits == 8 ? 90.0 : 1.0, true};
    const std::string path = spec.write_file(dir / "a.raw").string();

    const Rows converted = spectrum_of(path, c, false);
    const Rows kept = spectrum_of(path, c, true);

    EXPECT_EQ(converted.eight_bit_blocks, 0u);
    // Only 8-bit data is kept as read; 2-bit data is unpacked to floats either way.
    EXPECT_EQ(kept.eight_bit_blocks, c.nbits == 8 ? c.blocks : 0u);
    ASSERT_EQ(kept.blocks, c.blocks);
    ASSERT_GT(converted.decibels.size(), 0u);
    ASSERT_EQ(kept.decibels.size(), converted.decibels.size());
    for (std::size_t r = 0; r < converted.decibels.size(); ++r) {
        EXPECT_TRUE(same_bytes(kept.decibels[r], converted.decibels[r])) << "decibels of row " << r;
        for (int p = 0; p < 2; ++p) {
            EXPECT_TRUE(same_bytes(kept.bins[p][r], converted.bins[p][r])) << "bins of row " << r << ", polarisation " << p;
        }
    }
}

// Sample counts that are not whole rows leave tails to carry; small DFTs leave the vector
// loops nothing or a remainder to do; many channels share a row out over threads.
const Case kCases[] = {
    {"one_channel_shortest_dft", 8, 1, 2, 37, 3, false, false, 10, 0},
    {"odd_counts", 8, 3, 6, 61, 3, false, false, 3, 0},
    {"swapped_iq", 8, 4, 16, 203, 3, true, false, 10, 0},
    {"inverted_channel_order", 8, 5, 32, 333, 2, false, true, 10, 0},
    {"swapped_and_inverted_one_row_a_call", 8, 2, 64, 517, 3, true, true, 1, 0},
    {"zeros_before_a_block", 8, 3, 16, 100, 3, false, false, 10, 5},
    {"channels_shared_over_threads", 8, 48, 512, 512 * 7 + 100, 2, false, false, 10, 0},
    {"two_bit_data_stays_float", 2, 4, 16, 203, 2, false, false, 10, 0},
    {"two_bit_data_swapped", 2, 4, 16, 203, 2, true, true, 10, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpectrumOf8BitSamples, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Kept samples are the bytes of the file, real and imaginary exchanged when the job swaps
// them, and equal the floats the reader gives otherwise.
TEST(GuppiReaderKeeping8Bit, HoldsTheValuesTheFloatsWouldHold) {
    test::register_test_loggers();
    TempDir dir;
    SyntheticGuppi spec;
    spec.obsnchan = 3;
    spec.ntime = 40;
    spec.noise_rms = 50.0;
    const std::string path = spec.write_file(dir / "a.raw").string();
    for (const bool swap : {false, true}) {
        GuppiReader floats(path, swap, false);
        GuppiReader bytes(path, swap, false);
        bytes.keep_8bit_samples(true);
        ASSERT_TRUE(floats.advance_block(true, 1, 2));
        ASSERT_TRUE(bytes.advance_block(true, 1, 2));
        const auto& expected = floats.get_block_ptr()->samples;
        const auto& kept = bytes.get_block_ptr()->samples_8bit;
        EXPECT_TRUE(bytes.get_block_ptr()->samples.empty());
        EXPECT_EQ(bytes.get_block_ptr()->shape, floats.get_block_ptr()->shape);
        ASSERT_EQ(kept.size(), 2 * expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(static_cast<float>(kept[2 * i]), expected[i].real()) << "value " << i << ", swap " << swap;
            ASSERT_EQ(static_cast<float>(kept[2 * i + 1]), expected[i].imag()) << "value " << i << ", swap " << swap;
        }
    }
}

}  // namespace
}  // namespace telmora
