/*
 * Checks the conversion of blocks of complex samples into rows of decibel spectra, one row per
 * half-overlapped DFT. A block is built in memory or read back from synthetic files and loaded.
 * Rows are then computed while enough samples remain, and the tail is copied into the DFT input so
 * that the next block continues the same row. The caller's sample counter marks how far the block
 * is used up, while the converter holds the partly filled DFT input and the current batch row
 * between calls. Results are held against a double precision reference, against other ways of
 * splitting the same work, and against the column where a known tone must appear.
 */
#include "server/pipeline/spectrum/guppi_to_spectrum.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using test::SyntheticGuppi;
using test::SyntheticTone;

// A block of `channels` channels and `ntime` samples, both polarisations, from a generator.
template <typename Generator>
GuppiBlock make_block(std::uint64_t channels, std::uint64_t ntime, Generator value) {
    GuppiBlock block;
    block.shape = {channels, ntime, 2};
    // Samples lie channel by channel, then by time, with the two polarisations side by side. With
    // 16 samples per channel, channel 1, time 2, polarisation 1 is at (1 * 16 + 2) * 2 + 1 = 37.
    block.samples.resize(channels * ntime * 2);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t t = 0; t < ntime; ++t)
            for (std::uint64_t p = 0; p < 2; ++p) block.samples[(c * ntime + t) * 2 + p] = value(c, t, p);
    return block;
}

// Fixes the overlap at half the DFT length, the ratio the constructor insists on, and the batch at
// 10 rows. The row counts and wrap-around positions expected in the tests depend on both numbers.
GuppiToSpectrum make_g2s(std::uint64_t nfft, std::uint64_t channels, bool ascending = true) {
    return GuppiToSpectrum(nfft, nfft / 2, channels, 10, ascending, 0.0, 0.0, 0.0, nullptr);
}

// Feeds a block the way the stage-1 block loop does: whole rows, then the tail into the DFT input.
// Returns the number of rows computed.
int feed(GuppiToSpectrum& g2s, const GuppiBlock& block, std::vector<cv::Mat>* rows = nullptr) {
    g2s.loadBlock(block);
    const std::uint64_t n = block.shape[1];
    std::uint64_t samps = 0;
    int computed = 0;
    // An empty DFT input needs nfft samples, a half-full one only nfft / 2. With nfft 8 and a
    // first block of 13, rows end at samples 8 and 12; a third would need sample 16, so one sample
    // is left as the tail.
    while (n >= g2s.fftSampNeeded + samps) {
        // Taken before the call because computeRow advances currentRow, and wraps it to 0 after
        // the last row of a batch.
        const auto row = static_cast<int>(g2s.currentRow);
        bool complete = false;
        g2s.computeRow(samps, complete);
        // The clone is needed because specBatch is reused: once the batch is full, later rows
        // overwrite the earlier ones.
        if (rows != nullptr) rows->push_back(g2s.specBatch.row(row).clone());
        ++computed;
    }
    std::uint64_t rest = n - samps;
    // The loop ends with fewer samples left than the row still needs, so the whole tail fits.
    // Skipping this copy would lose those samples and shift every row of the next block.
    g2s.copySamples(samps, std::min(g2s.nfft - g2s.fftSamp, rest));
    return computed;
}

class GuppiToSpectrumTest : public ::testing::Test {
protected:
    void SetUp() override { test::register_test_loggers(); }
};

// Zero power still has 1e-10 added before the logarithm, so silence gives 10 * log10(1e-10) = -100
// dB instead of minus infinity. The comparison is exact, without a tolerance.
TEST_F(GuppiToSpectrumTest, AllZeroInputGivesMinus100Decibels) {
    auto g2s = make_g2s(16, 3);
    const auto block = make_block(3, 16, [](auto, auto, auto) { return std::complex<float>(0.0f, 0.0f); });
    g2s.loadBlock(block);
    std::uint64_t samps = 0;
    // Starts as true so that the check below proves computeRow writes the flag even when the batch
    // is not finished.
    bool complete = true;
    g2s.computeRow(samps, complete);
    EXPECT_FALSE(complete);
    const cv::Mat row = g2s.specBatch.row(0);
    for (int j = 0; j < row.cols; ++j) ASSERT_EQ(row.at<float>(0, j), -100.0f) << "column " << j;
    EXPECT_EQ(cv::countNonZero(g2s.batchMask == 255), g2s.batchMask.rows * g2s.batchMask.cols);
}

// Reference: Hann-windowed unscaled DFT in double precision, power of both polarisations,
// zero frequency moved to the middle, channels in ascending frequency.
TEST_F(GuppiToSpectrumTest, RowsMatchAReferenceTransform) {
    constexpr std::uint64_t n = 8, m = 3, ntime = 16;
    for (const bool ascending : {true, false}) {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-20.0f, 20.0f);
        std::vector<std::complex<float>> values(m * ntime * 2);
        for (auto& v : values) v = {uniform(random), uniform(random)};
        const auto block = make_block(m, ntime, [&](auto c, auto t, auto p) { return values[(c * ntime + t) * 2 + p]; });
        auto g2s = make_g2s(n, m, ascending);
        ASSERT_EQ(feed(g2s, block), 3);  // samples 0-7, 4-11, 8-15

        for (std::uint64_t row = 0; row < 3; ++row) {
            for (std::uint64_t c = 0; c < m; ++c) {
                // Descending input has its channels put in reverse order, so of three channels,
                // channel 0 lands in the last group of columns. The bins inside a channel keep
                // their order.
                const std::uint64_t position = ascending ? c : m - 1 - c;
                for (std::uint64_t k = 0; k < n; ++k) {
                    // Column k of a channel holds DFT bin (k + n / 2) % n. For n = 8, column 0
                    // holds bin 4, the most negative frequency, and column 4 holds bin 0.
                    const std::uint64_t bin = (k + n / 2) % n;
                    double power = 0.0;
                    std::complex<double> spectrum[2];
                    for (std::uint64_t p = 0; p < 2; ++p) {
                        for (std::uint64_t i = 0; i < n; ++i) {
                            // The periodic form of the window, divided by n and not n - 1. Only
                            // its first point is zero, and the symmetric form would miss the
                            // tolerance below.
                            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n);
                            // Row r starts at sample r * n / 2, so rows 0, 1 and 2 start at
                            // samples 0, 4 and 8.
                            const std::complex<double> x = values[(c * ntime + row * n / 2 + i) * 2 + p];
                            spectrum[p] += w * x * std::polar(1.0, -2.0 * std::numbers::pi * bin * i / n);
                        }
                        power += std::norm(spectrum[p]);
                    }
                    const int column = static_cast<int>(position * n + k);
                    const double expected_db = 10.0 * std::log10(power + 1e-10);
                    EXPECT_NEAR(g2s.specBatch.at<float>(static_cast<int>(row), column), expected_db, 1e-3)
                        << "row " << row << " channel " << c << " bin " << k;
                    // The complex bins use the same column order as the decibels, so one column
                    // index serves both.
                    for (std::uint64_t p = 0; p < 2; ++p) {
                        const auto iq = g2s.iqBatch[p].at<cv::Vec2f>(static_cast<int>(row), column);
                        EXPECT_NEAR(iq[0], spectrum[p].real(), 1e-3);
                        EXPECT_NEAR(iq[1], spectrum[p].imag(), 1e-3);
                    }
                }
            }
        }
    }
}

// The first row takes 8 samples and keeps the last 4 as the start of the next, so each later row
// takes only 4. Three rows therefore use 8 + 4 + 4 = 16 samples.
TEST_F(GuppiToSpectrumTest, RowsAdvanceByHalfADft) {
    auto g2s = make_g2s(8, 1);
    const auto block = make_block(1, 40, [](auto, auto t, auto) { return std::complex<float>(float(t), 0.0f); });
    g2s.loadBlock(block);
    std::uint64_t samps = 0;
    bool complete = false;
    g2s.computeRow(samps, complete);
    EXPECT_EQ(samps, 8u);
    EXPECT_EQ(g2s.fftSamp, 4u);
    EXPECT_EQ(g2s.fftSampNeeded, 4u);
    g2s.computeRow(samps, complete);
    g2s.computeRow(samps, complete);
    EXPECT_EQ(samps, 16u);
    EXPECT_EQ(g2s.currentRow, 3u);
}

TEST_F(GuppiToSpectrumTest, RowsCarryAcrossBlocksUnchanged) {
    // One block of 64 samples and the same samples in blocks of 8, 13 and 43 give the same rows.
    constexpr std::uint64_t m = 2;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-50.0f, 50.0f);
    std::vector<std::complex<float>> values(m * 64 * 2);
    for (auto& v : values) v = {uniform(random), uniform(random)};
    // Cuts a block out of the 64-sample series. The source index uses the full length 64 as its
    // stride, while the new block is packed with its own length.
    const auto slice = [&](std::uint64_t from, std::uint64_t count) {
        return make_block(m, count, [&](auto c, auto t, auto p) { return values[(c * 64 + from + t) * 2 + p]; });
    };

    std::vector<cv::Mat> whole_rows, split_rows;
    auto whole = make_g2s(8, m);
    feed(whole, slice(0, 64), &whole_rows);
    auto split = make_g2s(8, m);
    // Eight samples give one row and leave 4 in the DFT input. The 13 that follow give 3 rows and
    // leave 5 there, and the last 43 give 11, so 1 + 3 + 11 matches the 15 rows of the unsplit
    // block.
    EXPECT_EQ(feed(split, slice(0, 8), &split_rows), 1);
    EXPECT_EQ(split.fftSamp, 4u);
    EXPECT_EQ(split.fftSampNeeded, 4u);
    feed(split, slice(8, 13), &split_rows);
    feed(split, slice(21, 43), &split_rows);

    ASSERT_EQ(whole_rows.size(), 15u);
    ASSERT_EQ(split_rows.size(), whole_rows.size());
    for (std::size_t r = 0; r < whole_rows.size(); ++r) {
        // A largest difference of exactly 0 is required: where a block ends must not change the
        // arithmetic, so no tolerance is allowed.
        EXPECT_EQ(cv::norm(whole_rows[r], split_rows[r], cv::NORM_INF), 0.0) << "row " << r;
    }
}

// Many rows at once give what one row at a time gives, bit for bit, and stop at the end
// of the block's samples, at the end of the batch and at the requested count.
TEST_F(GuppiToSpectrumTest, RowsComputedTogetherEqualRowsComputedOneByOne) {
    struct Case {
        const char* name;
        std::uint64_t channels;
        std::uint64_t nfft;
        // Upper limit on the rows of one computeRows call. With 3 and a batch of 10, calls
        // starting at row 0 return 3, 3, 3 and then 1, because a call stops at the end of the
        // batch.
        std::uint64_t maxRows;
    };
    const Case cases[] = {
        {"one channel, whole batches", 1, 8, 10},
        {"several channels, three rows a call", 5, 16, 3},
        {"channels shared out over threads", 48, 512, 10},
    };
    for (const Case& c : cases) {
        const std::uint64_t ntime = c.nfft * 13 + 3;  // rows cross batch ends and leave a tail
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-50.0f, 50.0f);
        std::vector<std::complex<float>> values(c.channels * ntime * 2);
        for (auto& v : values) v = {uniform(random), uniform(random)};
        const auto block = make_block(c.channels, ntime, [&](auto ch, auto t, auto p) {
            return values[(ch * ntime + t) * 2 + p];
        });

        std::vector<cv::Mat> single_rows;
        auto single = make_g2s(c.nfft, c.channels);
        feed(single, block, &single_rows);
        feed(single, block, &single_rows);  // the second block continues from the first one's tail

        std::vector<cv::Mat> many_rows;
        auto many = make_g2s(c.nfft, c.channels);
        // Does by hand what feed does, but with computeRows, so that both converters see the same
        // block twice and carry the same tail between the passes.
        for (int pass = 0; pass < 2; ++pass) {
            many.loadBlock(block);
            std::uint64_t samps = 0;
            while (ntime >= many.fftSampNeeded + samps) {
                const auto first = static_cast<int>(many.currentRow);
                bool complete = false;
                const std::uint64_t rows = many.computeRows(samps, c.maxRows, complete);
                // A call that returned no rows would leave the loop condition true for ever, so
                // the test stops here at once.
                ASSERT_GE(rows, 1u) << c.name;
                ASSERT_LE(rows, c.maxRows) << c.name;
                // The flag must be set exactly when the call filled the last row of the batch.
                // Stopping at the row limit or at the end of the samples must leave it false.
                EXPECT_EQ(complete, first + rows == many.batchRows) << c.name;
                // These rows are contiguous and still intact because one call never wraps round
                // the batch. They must be cloned before the next call, which may start again at
                // row 0.
                for (int r = first; r < first + static_cast<int>(rows); ++r) {
                    many_rows.push_back(many.specBatch.row(r).clone());
                }
            }
            many.copySamples(samps, std::min(many.nfft - many.fftSamp, ntime - samps));
        }
        EXPECT_EQ(many.fftSamp, single.fftSamp) << c.name;
        EXPECT_EQ(many.currentRow, single.currentRow) << c.name;
        ASSERT_EQ(many_rows.size(), single_rows.size()) << c.name;
        for (std::size_t r = 0; r < single_rows.size(); ++r) {
            EXPECT_EQ(cv::norm(many_rows[r], single_rows[r], cv::NORM_INF), 0.0) << c.name << ", row " << r;
        }
        for (int p = 0; p < 2; ++p) {
            // Only rows written since the last wrap belong to the current batch. For nfft 8 the
            // two passes give 25 and 27 rows, and 52 rows in batches of 10 leave currentRow at 2.
            const auto live = static_cast<int>(single.currentRow);
            EXPECT_EQ(cv::norm(many.iqBatch[p].rowRange(0, live), single.iqBatch[p].rowRange(0, live), cv::NORM_INF), 0.0)
                << c.name << ", polarisation " << p;
        }
    }
}

TEST_F(GuppiToSpectrumTest, RowsWithoutComplexBinsHaveTheSameDecibels) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-64.0f, 64.0f);
    const std::uint64_t channels = 12;
    const std::uint64_t ntime = 3000;
    std::vector<std::complex<float>> values(channels * ntime * 2);
    for (auto& v : values) v = {uniform(random), uniform(random)};
    const auto block = make_block(channels, ntime, [&](auto ch, auto t, auto p) { return values[(ch * ntime + t) * 2 + p]; });

    for (const bool ascending : {true, false}) {
        auto kept = make_g2s(64, channels, ascending);
        auto dropped = make_g2s(64, channels, ascending);
        // Set before the first block, so no row is computed with the complex bins kept.
        dropped.setKeepIQ(false);
        std::vector<cv::Mat> keptRows;
        std::vector<cv::Mat> droppedRows;
        feed(kept, block, &keptRows);
        feed(dropped, block, &droppedRows);
        ASSERT_EQ(keptRows.size(), droppedRows.size());
        for (std::size_t r = 0; r < keptRows.size(); ++r) {
            EXPECT_EQ(cv::norm(keptRows[r], droppedRows[r], cv::NORM_INF), 0.0) << "row " << r;
        }
        // Shows that the kept converter really stored bins. Otherwise the zero checks on the other
        // one would prove nothing about the switch.
        EXPECT_GT(cv::norm(kept.iqBatch[0]), 0.0);
        EXPECT_EQ(cv::norm(dropped.iqBatch[0]), 0.0);
        EXPECT_EQ(cv::norm(dropped.iqBatch[1]), 0.0);
    }
}

// Every decibel value is 10 log10(P + 1e-10) of its bins' power summed in double precision,
// with OpenCV's logarithm and rounded to float as cv::Mat::convertTo rounds: bit for bit,
// from silence to full-scale tones.
TEST_F(GuppiToSpectrumTest, DecibelsAreTheLogarithmOfTheBinsPowerBitForBit) {
    std::mt19937 random(5);
    const std::uint64_t channels = 6, ntime = 900, nfft = 32;
    std::vector<std::complex<float>> values(channels * ntime * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Amplitudes from zero to 128 over many decades, so that powers span the whole range.
        const float scale = std::pow(10.0f, std::uniform_real_distribution<float>(-6.0f, 2.1f)(random));
        std::uniform_real_distribution<float> uniform(-scale, scale);
        // Zeros come in runs of 97 values. The first run covers samples 0 to 47 of channel 0 in
        // both polarisations, more than a 32-point DFT, so that channel is wholly silent in row 0
        // and sits at the -100 dB floor.
        values[i] = (i / 97) % 5 == 0 ? std::complex<float>() : std::complex<float>(uniform(random), uniform(random));
    }
    const auto block = make_block(channels, ntime, [&](auto ch, auto t, auto p) { return values[(ch * ntime + t) * 2 + p]; });
    auto g2s = make_g2s(nfft, channels);
    g2s.loadBlock(block);
    std::uint64_t samps = 0;
    int rows = 0;
    while (ntime >= g2s.fftSampNeeded + samps) {
        const auto first = static_cast<int>(g2s.currentRow);
        bool complete = false;
        const auto computed = static_cast<int>(g2s.computeRows(samps, 10, complete));
        // Here r is the row inside the batch, while rows counts over the whole block and serves
        // the messages and the final count.
        for (int r = first; r < first + computed; ++r, ++rows) {
            cv::Mat power(1, g2s.specBatch.cols, CV_64F);
            for (int j = 0; j < power.cols; ++j) {
                const cv::Vec2f x0 = g2s.iqBatch[0].at<cv::Vec2f>(r, j), x1 = g2s.iqBatch[1].at<cv::Vec2f>(r, j);
                const double re0 = x0[0], im0 = x0[1], re1 = x1[0], im1 = x1[1];
                // The floats are widened before squaring, and the terms are added in this order
                // with 1e-10 last. Rounding depends on the order, so changing it can break the
                // bitwise match.
                power.at<double>(0, j) = re0 * re0 + im0 * im0 + re1 * re1 + im1 * im1 + 1e-10;
            }
            cv::log(power, power);
            cv::Mat expected;
            // The natural logarithm is scaled by 10 / ln 10 and rounded to float in one step.
            // Rounding to float before scaling could change the last bit.
            power.convertTo(expected, CV_32F, 10.0 / std::numbers::ln10);
            const cv::Mat row = g2s.specBatch.row(r);
            // Comparing bytes is stricter than comparing values, which would treat 0.0 and -0.0 as
            // equal.
            ASSERT_EQ(std::memcmp(row.data, expected.data, expected.total() * sizeof(float)), 0) << "row " << rows;
        }
    }
    // Guards against a loop that ends early and checks almost nothing; 900 samples at a step of 16
    // give 55 rows.
    EXPECT_GT(rows, 20);
}

TEST_F(GuppiToSpectrumTest, TenthRowCompletesTheBatch) {
    auto g2s = make_g2s(4, 1);
    // The first row takes 4 samples and each later one 2, so ten rows use 22 of the 24 and leave
    // exactly enough for an eleventh.
    const auto block = make_block(1, 4 + 2 * 10, [](auto, auto t, auto) { return std::complex<float>(float(t), 1.0f); });
    g2s.loadBlock(block);
    std::uint64_t samps = 0;
    for (int row = 0; row < 10; ++row) {
        bool complete = false;
        g2s.computeRow(samps, complete);
        EXPECT_EQ(complete, row == 9) << "row " << row;
    }
    // The wrap happens inside the call that completes the batch, so a caller must use the finished
    // rows before computing another.
    EXPECT_EQ(g2s.currentRow, 0u);
    bool complete = true;
    g2s.computeRow(samps, complete);
    EXPECT_FALSE(complete);
    EXPECT_EQ(g2s.currentRow, 1u);
}

TEST_F(GuppiToSpectrumTest, ZerosFillTheDftInputButNotBeyondIt) {
    auto g2s = make_g2s(8, 2);
    const auto block = make_block(2, 6, [](auto, auto, auto) { return std::complex<float>(3.0f, 0.0f); });
    g2s.loadBlock(block);
    std::uint64_t samps = 0;
    g2s.copySamples(samps, 6);
    try {
        // Six samples are in place, so three zeros would overrun the 8-sample input. The refused
        // call must leave the fill level at 6, or adding two zeros below would not reach 8.
        g2s.addZeros(3);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fftSamp + numZeros > nfft! 6 + 3 > 8");
    }
    g2s.addZeros(2);
    EXPECT_EQ(g2s.fftSamp, 8u);
    EXPECT_EQ(g2s.fftSampNeeded, 0u);
    EXPECT_EQ(cv::norm(g2s.rawSplitBlock[1].colRange(6, 8)), 0.0);
    bool complete = false;
    // The input is already full, so the row is computed without reading the block and the sample
    // counter stays at 6.
    g2s.computeRow(samps, complete);  // needs no further samples
    EXPECT_EQ(samps, 6u);
    g2s.reset();
    EXPECT_EQ(g2s.fftSamp, 0u);
    EXPECT_EQ(g2s.fftSampNeeded, 8u);
    EXPECT_EQ(g2s.currentRow, 0u);
}

TEST_F(GuppiToSpectrumTest, SamplesOutsideTheBlockAreRefused) {
    auto g2s = make_g2s(8, 1);
    std::uint64_t samps = 0;
    bool complete = false;
    EXPECT_THROW(g2s.computeRow(samps, complete), std::runtime_error);  // no block loaded
    const auto block = make_block(1, 6, [](auto, auto, auto) { return std::complex<float>(); });
    g2s.loadBlock(block);
    // The block has 6 samples and the first row needs 8. The call is refused as a whole and does
    // not move the counter.
    EXPECT_THROW(g2s.computeRow(samps, complete), std::runtime_error);
    EXPECT_EQ(samps, 0u);
    // The channel count is fixed at construction, here to 1, so a block of 2 channels is refused
    // on loading.
    EXPECT_THROW(g2s.loadBlock(make_block(2, 6, [](auto, auto, auto) { return std::complex<float>(); })),
                 std::runtime_error);
}

// One set of constructor arguments that must be refused, with the exact error text. The name
// becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
struct BadSizeCase {
    const char* name;
    std::uint64_t nfft;
    std::uint64_t overlap;
    std::uint64_t nchan;
    const char* message;
};

class GuppiToSpectrumSizes : public ::testing::TestWithParam<BadSizeCase> {};

TEST_P(GuppiToSpectrumSizes, AreRefused) {
    const auto& c = GetParam();
    try {
        GuppiToSpectrum(c.nfft, c.overlap, c.nchan, 10, true, 0.0, 0.0, 0.0, nullptr);
        FAIL() << "expected " << c.message;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// The odd length 7 comes with overlap 3, which is 7 / 2 in integer division, so only the check for
// an even length can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuppiToSpectrumSizes,
    ::testing::Values(BadSizeCase{"ZeroLength", 0, 0, 1, "nfft must be even and at least 2, got 0"},
                      BadSizeCase{"OneSample", 1, 0, 1, "nfft must be even and at least 2, got 1"},
                      BadSizeCase{"OddLength", 7, 3, 1, "nfft must be even and at least 2, got 7"},
                      BadSizeCase{"QuarterOverlap", 16, 4, 1, "overlap must be half of nfft 16, got 4"},
                      BadSizeCase{"NoChannels", 16, 8, 0, "A spectrum needs at least one channel"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ToneCase {
    const char* name;
    int nbits;
    double chan_bw;
    bool write_swapped;
    bool read_swapped;
    bool invert;
    std::uint64_t expected_bin;  // the tone's bin is 5 of 16; a mismatched I/Q swap mirrors it to 11
};

class GuppiToSpectrumTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(GuppiToSpectrumTone, LandsInTheExpectedColumn) {
    // This fixture has no SetUp that registers the loggers, so the test does it before building
    // the reader and the converter.
    test::register_test_loggers();
    const auto& c = GetParam();
    constexpr std::uint64_t nfft = 16, channels = 4, tone_channel = 1;
    SyntheticGuppi spec;
    spec.nbits = c.nbits;
    spec.chan_bw_mhz = c.chan_bw;
    spec.obsnchan = channels;
    spec.ntime = 40;  // blocks end mid-row, so rows span blocks and files
    spec.blocks_per_file = 2;
    spec.swap_iq = c.write_swapped;
    spec.tone = SyntheticTone{tone_channel, 5, nfft, c.nbits == 8 ? 60.0 : 3.3};
    test::TempDir dir;
    GuppiReader reader(spec.write_files(dir.path(), "tone", 2), c.read_swapped, c.invert);
    ASSERT_TRUE(reader.advance_block(true));
    // Fetched once and read again after each advance, so the loop below relies on the reader
    // presenting every new block through this same pointer.
    const auto block = reader.get_block_ptr();
    const bool ascending = block->get_chan_freq(0) < block->get_chan_freq(channels - 1);
    // Rank of the tone's channel among the channels in ascending frequency.
    std::uint64_t rank = 0;
    // Counts the channels below the tone's. Channel 1 of 4 has rank 1 when frequencies ascend and
    // rank 2 when they descend, which puts bin 5 in column 21 or 37.
    for (std::uint64_t ch = 0; ch < channels; ++ch) rank += block->get_chan_freq(ch) < block->get_chan_freq(tone_channel);
    const int expected_column = static_cast<int>(rank * nfft + c.expected_bin);

    auto g2s = make_g2s(nfft, channels, ascending);
    std::vector<cv::Mat> rows;
    do {
        feed(g2s, *block, &rows);
    } while (reader.advance_block(true));
    // Two files of two blocks give 160 samples, and (160 - 16) / 8 + 1 = 19 rows. Rows lost at a
    // block or file boundary would show up here.
    ASSERT_EQ(rows.size(), (4 * 40 - nfft) / (nfft / 2) + 1);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        cv::Point peak;
        double peak_db = 0.0;
        cv::minMaxLoc(rows[r], nullptr, &peak_db, nullptr, &peak);
        EXPECT_EQ(peak.x, expected_column) << "row " << r;
        // The tone stands far above everything else in the row.
        cv::Mat others = rows[r].clone();
        // The Hann window spreads a tone into the bins on either side, so three columns are
        // blanked. The fill of -200 lies below the -100 dB floor and cannot be picked as the
        // second peak.
        others.colRange(expected_column - 1, expected_column + 2).setTo(-200.0f);
        double second_db = 0.0;
        cv::minMaxLoc(others, nullptr, &second_db);
        // Two-bit samples have only four levels, and such coarse rounding puts much more power
        // into other bins, hence the smaller margin.
        EXPECT_GT(peak_db - second_db, c.nbits == 8 ? 20.0 : 6.0) << "row " << r;
    }
}

// Channel order and the sign of the bandwidth affect only which group of 16 columns holds the
// tone, so the bin stays 5. Only a swap setting that differs between writing and reading moves it
// inside the channel.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuppiToSpectrumTone,
    ::testing::Values(ToneCase{"EightBit", 8, 3.0, false, false, false, 5},
                      ToneCase{"SwappedIq", 8, 3.0, true, true, false, 5},
                      ToneCase{"SwapMismatchMirrors", 8, 3.0, true, false, false, 11},
                      ToneCase{"InvertedChannelOrder", 8, 3.0, false, false, true, 5},
                      ToneCase{"NegativeChannelBandwidth", 8, -3.0, false, false, false, 5},
                      ToneCase{"NegativeBandwidthInverted", 8, -3.0, false, false, true, 5},
                      ToneCase{"TwoBit", 2, 3.0, false, false, false, 5},
                      ToneCase{"TwoBitNegativeBandwidth", 2, -3.0, false, false, false, 5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
