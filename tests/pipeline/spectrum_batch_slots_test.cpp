// Batches taking turns in slots, rows computed several batches ahead: every batch holds the
// rows (decibels and complex bins) that computing one row at a time into one buffer gives,
// and a batch handed on keeps its rows while the next ones fill the other slots.

#include "server/pipeline/spectrum/guppi_to_spectrum.h"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

constexpr std::uint64_t kNfft = 16;
constexpr std::uint64_t kChannels = 3;
constexpr std::uint64_t kBatchRows = 4;

GuppiBlock noise_block(std::uint64_t ntime, unsigned seed) {
    GuppiBlock block;
    block.shape = {kChannels, ntime, 2};
    block.samples.resize(kChannels * ntime * 2);
    cv::RNG rng(seed);
    for (auto& v : block.samples) v = {static_cast<float>(rng.gaussian(3.0)), static_cast<float>(rng.gaussian(3.0))};
    return block;
}

// One finished batch: its decibels and both polarisations' complex bins.
struct Batch {
    cv::Mat power;
    cv::Mat iq0;
    cv::Mat iq1;
};

Batch copy_of(const GuppiToSpectrum& g2s, int rows) {
    return {g2s.specBatch.rowRange(0, rows).clone(), g2s.iqBatch[0].rowRange(0, rows).clone(),
            g2s.iqBatch[1].rowRange(0, rows).clone()};
}

// Byte for byte, of matrices whose rows follow each other (a batch's rows do).
bool same(const cv::Mat& a, const cv::Mat& b) {
    const std::size_t bytes = a.total() * a.elemSize();
    return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::equal(a.data, a.data + bytes, b.data);
}

// Feeds the blocks one row at a time into one batch buffer, as a spectrum of one slot does.
std::vector<Batch> one_row_at_a_time(const std::vector<GuppiBlock>& blocks) {
    GuppiToSpectrum g2s(kNfft, kNfft / 2, kChannels, kBatchRows, true, 0.0, 0.0, 0.0, nullptr);
    std::vector<Batch> batches;
    for (const GuppiBlock& block : blocks) {
        g2s.loadBlock(block);
        const std::uint64_t n = block.shape[1];
        std::uint64_t samps = 0;
        while (n >= g2s.fftSampNeeded + samps) {
            bool complete = false;
            g2s.computeRow(samps, complete);
            if (complete) batches.push_back(copy_of(g2s, static_cast<int>(kBatchRows)));
        }
        g2s.copySamples(samps, std::min(g2s.nfft - g2s.fftSamp, n - samps));
    }
    if (g2s.currentRow != 0) batches.push_back(copy_of(g2s, static_cast<int>(g2s.currentRow)));
    return batches;
}

TEST(SpectrumBatchSlots, RowsComputedAheadFillTheBatchesOfRowsComputedOneByOne) {
    test::register_test_loggers();
    // Blocks of several batches' rows, and of fewer rows than a batch.
    const std::vector<GuppiBlock> blocks{noise_block(200, 1), noise_block(20, 2), noise_block(97, 3)};
    const std::vector<Batch> expected = one_row_at_a_time(blocks);
    ASSERT_GT(expected.size(), 6u);

    struct Case {
        const char* name;
        std::size_t slots;
        std::uint64_t ahead;  // most batches computed at once
    };
    const Case cases[] = {{"TwoSlotsOneAhead", 2, 1}, {"FourSlotsTwoAhead", 4, 2}, {"SixteenSlotsEightAhead", 16, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuppiToSpectrum g2s(kNfft, kNfft / 2, kChannels, kBatchRows, true, 0.0, 0.0, 0.0, nullptr);
        g2s.setBatchSlots(c.slots);
        std::vector<Batch> batches;
        // Headers of the batches handed on whose slots are not computed into again yet: they
        // must still hold their rows.
        std::vector<std::pair<std::size_t, cv::Mat>> handedOn;
        const auto check_handed_on = [&] {
            for (const auto& [index, rows] : handedOn) {
                EXPECT_TRUE(same(rows, expected[index].power)) << "batch " << index << " was overwritten";
            }
        };
        for (const GuppiBlock& block : blocks) {
            g2s.loadBlock(block);
            const std::uint64_t n = block.shape[1];
            std::uint64_t samps = 0;
            while (n >= g2s.fftSampNeeded + samps) {
                const std::uint64_t room = c.ahead * kBatchRows - g2s.currentRow;
                g2s.computeRowsAhead(samps, room);
                check_handed_on();
                while (g2s.currentRow == kBatchRows) {
                    batches.push_back(copy_of(g2s, static_cast<int>(kBatchRows)));
                    handedOn.emplace_back(batches.size() - 1, g2s.specBatch);
                    // Slots not computed into before the tiles let go of them: those of the last
                    // slots - ahead batches handed on.
                    while (handedOn.size() > c.slots - c.ahead) handedOn.erase(handedOn.begin());
                    g2s.nextBatchSlot();
                }
            }
            g2s.copySamples(samps, std::min(g2s.nfft - g2s.fftSamp, n - samps));
        }
        if (g2s.currentRow != 0) batches.push_back(copy_of(g2s, static_cast<int>(g2s.currentRow)));

        ASSERT_EQ(batches.size(), expected.size());
        for (std::size_t b = 0; b < batches.size(); ++b) {
            EXPECT_TRUE(same(batches[b].power, expected[b].power)) << "batch " << b;
            EXPECT_TRUE(same(batches[b].iq0, expected[b].iq0)) << "batch " << b;
            EXPECT_TRUE(same(batches[b].iq1, expected[b].iq1)) << "batch " << b;
        }
    }
}

}  // namespace
}  // namespace telmora
