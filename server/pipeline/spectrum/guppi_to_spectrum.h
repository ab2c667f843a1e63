#pragma once
// Spectrum rows from the complex voltages of a range of coarse channels. Each row
// takes nfft consecutive samples per channel and polarisation, applies a periodic
// Hann window, transforms every channel with an unscaled complex DFT, sums the power
// of both polarisations, puts each channel's zero frequency in the middle of its bins,
// lays the channels side by side in ascending frequency and stores
// 10 log10(P + 1e-10) dB. Consecutive rows share half their samples (hop nfft/2);
// the DFT input carries samples across block boundaries.
//
// Rows are collected in a batch of batchRows rows (specBatch, with the shifted complex
// spectra of both polarisations in iqBatch); the tiler, the planes and the checkpoint
// read and set the public state directly.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/raw/prec_time.h"

namespace telmora {

class GuppiToSpectrum {
public:
    // nfft must be even and at least 2 and overlap must be nfft / 2 (rows always
    // advance by half a DFT); nchan and batchRows must be at least 1.
    GuppiToSpectrum(std::uint64_t nfft, std::uint64_t overlap, std::uint64_t nchan, std::uint64_t batchRows,
                    bool ascending, double rowPeriod, double lowestFreqHz, double bandwidthHz,
                    std::shared_ptr<spdlog::logger> logger);

    // Takes the samples of a block holding exactly nchan channels of two polarisations, as
    // floats or, when `samples` is empty, as 8-bit values (the same rows either way).
    // The block is read in place: it must stay unchanged until its samples have been
    // consumed (the reader overwrites it only when the next block is read).
    void loadBlock(const GuppiBlock& block);
    // Appends count samples of every channel and polarisation, from column samps of the
    // loaded block, to the DFT input; advances samps.
    void copySamples(std::uint64_t& samps, std::uint64_t count);
    // Appends count zero samples to the DFT input.
    void addZeros(std::uint64_t count);
    // Completes the DFT input from the loaded block at column samps, computes one row into
    // the batch and advances samps; batchComplete tells whether this row filled the batch
    // (the next row then goes to batch row 0).
    void computeRow(std::uint64_t& samps, bool& batchComplete);
    // The same for as many rows as the loaded block holds, at most `maxRows` and never past
    // the end of the batch, shared out over threads in one go; returns the rows computed.
    std::uint64_t computeRows(std::uint64_t& samps, std::uint64_t maxRows, bool& batchComplete);
    // The same past the end of the batch, into the batches of the slots that follow (at most
    // every slot but ones the current batch has used): the current batch ends at most full
    // (currentRow == batchRows) and each nextBatchSlot() then shows the next batch with the
    // rows already computed for it. Returns the rows computed.
    std::uint64_t computeRowsAhead(std::uint64_t& samps, std::uint64_t maxRows);
    // Empties the DFT input and the batch.
    void reset();
    // Whether rows also store their complex bins in iqBatch (the default). A caller that
    // never reads them turns it off: copying them doubles the bytes a row writes.
    void setKeepIQ(bool keep) { keepIQ_ = keep; }
    // Lets batches take turns in `slots` buffers (1, the default: every batch refills the
    // same one), so that a batch handed on to be read elsewhere stays intact while the
    // next slots - 1 batches are computed. Only before the first row.
    void setBatchSlots(std::size_t slots);
    std::size_t batchSlots() const { return slots_; }
    // Moves specBatch and iqBatch on to the next slot; the batch handed on keeps its rows.
    void nextBatchSlot();
    // Rows computed ahead for the batches after the current one.
    std::uint64_t rowsAhead() const { return rowsAhead_; }

    const std::uint64_t nfft;
    const std::uint64_t overlap;
    const std::uint64_t step;
    const std::uint64_t nchan;
    const std::uint64_t batchRows;
    const bool ascending;
    const std::uint64_t npol = 2;

    // Rows already in the current batch; rows 0 to currentRow - 1 belong to it.
    std::uint64_t currentRow = 0;
    // Samples already in the DFT input and samples still needed for the next row.
    std::uint64_t fftSamp = 0;
    std::uint64_t fftSampNeeded;
    // Time of the first sample of the first row of the current batch.
    PrecTime StartTime;
    double rowPeriod;
    double lowestFreqHz;  // frequency of the first column of a row
    double bandwidthHz;   // span of a row: active channels times the sample rate

    cv::Mat window;      // nchan x nfft CV_32FC2, periodic Hann in both components
    cv::Mat specBatch;   // batchRows x (nchan * nfft) CV_32F, decibels
    std::vector<cv::Mat> iqBatch;  // per polarisation, batchRows x (nchan * nfft) CV_32FC2
    cv::Mat batchMask;   // batchRows x (nchan * nfft) CV_8U, all 255
    std::vector<cv::Mat> rawSplitBlock;  // per polarisation, the DFT input: nchan x nfft CV_32FC2

    std::shared_ptr<spdlog::logger> logger;

private:
    // Computes up to `maxRows` rows of the loaded block from column samps into the slots,
    // from row currentRow of the current batch on; advances samps and the DFT input.
    std::uint64_t computeRowsFromBlock(std::uint64_t& samps, std::uint64_t maxRows);
    void showSlot();
    // Row of the slots that row `row` of the current batch (counting on into the next ones) takes.
    int slotRow(std::uint64_t row) const;
    void checkBlockRange(std::uint64_t samps, std::uint64_t count) const;
    void copyFromBlock(int firstChannel, int endChannel, std::uint64_t samps, std::uint64_t count,
                       std::uint64_t inputAt);
    // Windows `count` samples of channel `channel` from column `at` of the loaded block into
    // the two DFT rows of its polarisations.
    void windowFromBlock(int channel, std::uint64_t at, const float* weights, float* pol0, float* pol1,
                         int count) const;
    // Work of `rows` consecutive rows for channels [firstChannel, endChannel), the first
    // completed from column samps; stripes of channels may run in parallel.
    void computeChannels(int firstChannel, int endChannel, std::uint64_t samps, std::uint64_t rows);
    // Stores the transformed row of those channels (polarisation 0 rows, then polarisation 1)
    // as row `row` of the slots: complex bins when kept, and decibels.
    void storeRow(const cv::Mat& spectra, int firstChannel, int endChannel, int row);
    bool traceEnabled() const;

    // Every slot's batch, one after the other: specBatch and iqBatch show the current slot.
    cv::Mat specSlots_;
    std::vector<cv::Mat> iqSlots_;
    std::size_t slots_ = 1;
    std::size_t slot_ = 0;
    std::uint64_t rowsAhead_ = 0;
    cv::Mat input_;     // 2 nchan x nfft: polarisation 0 rows, then polarisation 1 rows
    cv::Mat block_;     // view of the loaded block: channels x ntime, four floats or 8-bit values per element
    bool keepIQ_ = true;
};

}  // namespace telmora
