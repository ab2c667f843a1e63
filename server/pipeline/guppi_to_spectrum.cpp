/*
 * Turns blocks of two-polarisation complex samples into batches of spectra with half-overlapping,
 * Hann-windowed FFTs. A caller loads a block, may fill part of the FFT input with copySamples or
 * addZeros, and calls computeRow when the block can supply the remaining fftSampNeeded samples.
 * computeRow stores the complex bins of each polarisation and their summed power in dB, then keeps
 * the newer half of its input for the next row. Between calls fftSamp and fftSampNeeded add up to
 * nfft, and currentRow selects the batch row to write. Blocks are referenced, not copied, so the
 * samples must outlive their use.
 */
#include "server/pipeline/guppi_to_spectrum.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include "common/fft_window.h"
#include "common/logging.h"

namespace telmora {

namespace {

// Returns nfft unchanged so that the constructor can check all four sizes from its initialiser
// list.
std::uint64_t checked_nfft(std::uint64_t nfft, std::uint64_t overlap, std::uint64_t nchan, std::uint64_t batchRows) {
    if (nfft < 2 || nfft % 2 != 0) throw std::runtime_error(fmt::format("nfft must be even and at least 2, got {}", nfft));
    if (overlap != nfft / 2) {
        throw std::runtime_error(fmt::format("overlap must be half of nfft {}, got {}", nfft, overlap));
    }
    if (nchan == 0) throw std::runtime_error("A spectrum needs at least one channel");
    if (batchRows == 0) throw std::runtime_error("A spectrum batch needs at least one row");
    constexpr auto kMaxColumns = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // Dividing avoids overflow in nfft * nchan, and nchan is already known to be nonzero. With 64
    // channels the limit is 2147483647 / 64 = 33554431 bins, so 2^25 bins are refused: that row
    // would need 2^31 columns, one more than int holds. As nfft is at least 2, the 2 * nchan rows
    // of the FFT input fit as well.
    if (nfft > kMaxColumns / nchan || batchRows > kMaxColumns) {
        throw std::runtime_error(fmt::format("A spectrum row of {} channels x {} bins is too large", nchan, nfft));
    }
    return nfft;
}

}  // namespace

GuppiToSpectrum::GuppiToSpectrum(std::uint64_t nfft_, std::uint64_t overlap_, std::uint64_t nchan_,
                                 std::uint64_t batchRows_, bool ascending_, double rowPeriod_, double lowestFreqHz_,
                                 double bandwidthHz_, std::shared_ptr<spdlog::logger> logger_)
    : nfft(checked_nfft(nfft_, overlap_, nchan_, batchRows_)),
      overlap(overlap_),
      step(nfft_ - overlap_),
      nchan(nchan_),
      batchRows(batchRows_),
      ascending(ascending_),
      fftSampNeeded(nfft_),
      rowPeriod(rowPeriod_),
      lowestFreqHz(lowestFreqHz_),
      bandwidthHz(bandwidthHz_),
      logger(logger_ ? std::move(logger_) : named_logger_or_silent("Stage1")) {
    const int n = static_cast<int>(nfft);
    const int m = static_cast<int>(nchan);
    const int rows = static_cast<int>(batchRows);
    window = make_fft_window(n, m, kWindowHann, false);
    specBatch = cv::Mat::zeros(rows, m * n, CV_32F);
    iqBatch = {cv::Mat::zeros(rows, m * n, CV_32FC2), cv::Mat::zeros(rows, m * n, CV_32FC2)};
    batchMask = cv::Mat(rows, m * n, CV_8U, cv::Scalar(255));
    input_ = cv::Mat::zeros(2 * m, n, CV_32FC2);
    windowed_ = cv::Mat::zeros(2 * m, n, CV_32FC2);
    powerRow_ = cv::Mat::zeros(1, m * n, CV_64F);
    // Both entries are views into input_, polarisation 0 in the upper m rows and polarisation 1 in
    // the lower m, so they show samples as soon as they are copied in.
    rawSplitBlock = {input_.rowRange(0, m), input_.rowRange(m, 2 * m)};
}

// Asks the sinks rather than the logger's own level, and returns false when there are no sinks.
bool GuppiToSpectrum::traceEnabled() const {
    const auto& sinks = logger->sinks();
    return std::any_of(sinks.begin(), sinks.end(), [](const auto& sink) { return sink->should_log(spdlog::level::trace); });
}

void GuppiToSpectrum::loadBlock(const GuppiBlock& block) {
    const auto& shape = block.shape;
    if (shape[2] != 2) throw std::runtime_error(fmt::format("A spectrum needs two polarisations, the block has {}", shape[2]));
    if (shape[0] != nchan) {
        throw std::runtime_error(fmt::format("The block holds {} channels but the spectrum takes {}", shape[0], nchan));
    }
    if (block.samples.size() != shape[0] * shape[1] * shape[2]) {
        throw std::runtime_error(fmt::format("The block holds {} samples, not {} x {} x {}", block.samples.size(),
                                             shape[0], shape[1], shape[2]));
    }
    if (shape[1] > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error(fmt::format("A block of {} samples per channel is too long", shape[1]));
    }
    // Each element holds real and imaginary of polarisation 0, then of polarisation 1.
    auto* data = const_cast<std::complex<float>*>(block.samples.data());
    // Channels become rows and time becomes columns; one CV_32FC4 element has the 16 bytes of two
    // complex floats. cv::Mat wants a mutable pointer, hence the const_cast, but the matrix is
    // only read. A block without samples gives an empty matrix, which copyFromBlock refuses for
    // any nonzero count.
    block_ = cv::Mat(static_cast<int>(shape[0]), static_cast<int>(shape[1]), CV_32FC4, data);
    logger->trace("Created rawBlock {} x {} x 4 = {} vs {}", block_.rows, block_.cols, block_.total() * block_.elemSize(),
                  block.samples.size() * sizeof(std::complex<float>));
}

// Splits the interleaved polarisations into their own rows of input_, starting at column fftSamp.
// It moves no counters: copySamples and computeRow each do that afterwards, so a throw here leaves
// the position unchanged.
void GuppiToSpectrum::copyFromBlock(std::uint64_t samps, std::uint64_t count) {
    // Returning before the block check lets computeRow finish a row that is already full, even
    // with no block loaded.
    if (count == 0) return;
    if (fftSamp + count > nfft) {
        throw std::runtime_error(fmt::format("fftSamp + numSamples > nfft! {} + {} > {}", fftSamp, count, nfft));
    }
    if (block_.empty() || samps + count > static_cast<std::uint64_t>(block_.cols)) {
        throw std::runtime_error(fmt::format("Samples {} to {} are outside the loaded block of {} samples", samps,
                                             samps + count, block_.empty() ? 0 : block_.cols));
    }
    const int m = static_cast<int>(nchan);
    for (int c = 0; c < m; ++c) {
        const auto* in = block_.ptr<cv::Vec4f>(c) + samps;
        auto* pol0 = input_.ptr<cv::Vec2f>(c) + fftSamp;
        auto* pol1 = input_.ptr<cv::Vec2f>(m + c) + fftSamp;
        for (std::uint64_t t = 0; t < count; ++t) {
            pol0[t] = cv::Vec2f(in[t][0], in[t][1]);
            pol1[t] = cv::Vec2f(in[t][2], in[t][3]);
        }
    }
}

void GuppiToSpectrum::copySamples(std::uint64_t& samps, std::uint64_t count) {
    copyFromBlock(samps, count);
    fftSamp += count;
    fftSampNeeded -= count;
    samps += count;
}

// Stands in for missing samples in both polarisations. The columns must be cleared explicitly
// because the upper half of input_ still holds samples of the previous row. There is no block
// position to advance, as nothing is read from the block.
void GuppiToSpectrum::addZeros(std::uint64_t count) {
    if (fftSamp + count > nfft) {
        throw std::runtime_error(fmt::format("fftSamp + numZeros > nfft! {} + {} > {}", fftSamp, count, nfft));
    }
    if (count != 0) {
        input_.colRange(static_cast<int>(fftSamp), static_cast<int>(fftSamp + count)).setTo(cv::Scalar::all(0));
    }
    fftSamp += count;
    fftSampNeeded -= count;
}

void GuppiToSpectrum::computeRow(std::uint64_t& samps, bool& batchComplete) {
    copyFromBlock(samps, fftSampNeeded);

    const int n = static_cast<int>(nfft);
    const float* weights = window.ptr<float>(0);  // both components of every column
    for (int r = 0; r < input_.rows; ++r) {
        const float* in = input_.ptr<float>(r);
        // The weighted samples go to a separate matrix because the next row needs the second half
        // of input_ unweighted.
        float* out = windowed_.ptr<float>(r);
        for (int i = 0; i < 2 * n; ++i) out[i] = in[i] * weights[i];
    }
    // One row-wise transform for every channel of both polarisations.
    cv::dft(windowed_, windowed_, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    storeRow();

    // The second half of this row's input is the first half of the next one.
    const std::size_t half_bytes = static_cast<std::size_t>(n / 2) * sizeof(cv::Vec2f);
    // With nfft = 8 each row holds 16 floats; row + 8 is complex sample 4, and 32 bytes move
    // samples 4 to 7 onto 0 to 3. The halves never overlap, so memcpy is enough.
    for (int r = 0; r < input_.rows; ++r) {
        auto* row = input_.ptr<float>(r);
        std::memcpy(row, row + n, half_bytes);
    }

    ++currentRow;
    // Must come before fftSampNeeded is reassigned. After a reset a row can consume nfft new
    // samples, while each following row takes only nfft / 2.
    samps += fftSampNeeded;
    fftSamp = nfft / 2;
    fftSampNeeded = nfft / 2;
    batchComplete = currentRow == batchRows;
    // The next row overwrites row 0, so the caller has to use the finished batch before calling
    // computeRow again.
    if (batchComplete) currentRow = 0;
}

void GuppiToSpectrum::storeRow() {
    const int n = static_cast<int>(nfft);
    const int m = static_cast<int>(nchan);
    const int half = n / 2;
    const int row = static_cast<int>(currentRow);
    double* power = powerRow_.ptr<double>(0);
    auto* iq0 = iqBatch[0].ptr<cv::Vec2f>(row);
    auto* iq1 = iqBatch[1].ptr<cv::Vec2f>(row);
    for (int c = 0; c < m; ++c) {
        // Channels go out in ascending frequency; within a channel the upper half of the
        // bins (negative frequencies) comes first.
        const int offset = (ascending ? c : m - 1 - c) * n;
        const auto* x0 = windowed_.ptr<cv::Vec2f>(c);
        const auto* x1 = windowed_.ptr<cv::Vec2f>(m + c);
        for (int k = 0; k < n; ++k) {
            // With n = 8, k = 0 reads bin 4 and k = 4 reads bin 0, which puts the channel centre
            // at column offset + 4. When channels are descending only their order is reversed, not
            // the bins inside them.
            const int bin = k < half ? k + half : k - half;
            const cv::Vec2f a = x0[bin];
            const cv::Vec2f b = x1[bin];
            iq0[offset + k] = a;
            iq1[offset + k] = b;
            power[offset + k] = static_cast<double>(a[0]) * a[0] + static_cast<double>(a[1]) * a[1] +
                                static_cast<double>(b[0]) * b[0] + static_cast<double>(b[1]) * b[1];
        }
    }
    const bool trace = traceEnabled();
    if (trace) logger->trace("stokesIFlat shape: {} x {} {}", 1, m * n, 1);
    // 10 log10(P + 1e-10) in double precision, rounded once: silence is exactly -100 dB.
    cv::add(powerRow_, cv::Scalar(1e-10), powerRow_);
    // This is the natural logarithm; the factor 10 / ln 10 below turns it into decibels. A power
    // of 100 gives 4.605, then 4.605 * 4.343 = 20 dB.
    cv::log(powerRow_, powerRow_);
    cv::Mat specRow = specBatch.row(row);
    // specRow already has the right size and type, so convertTo writes straight into specBatch
    // instead of allocating a new matrix.
    powerRow_.convertTo(specRow, CV_32F, 10.0 / std::numbers::ln10);
    if (trace) logger->trace("specRow shape: {} x {} {}", specRow.rows, specRow.cols, specRow.channels());
}

// Drops the kept overlap, so the next row needs nfft samples again. The buffers need no clearing,
// since every input column is refilled before the next transform.
void GuppiToSpectrum::reset() {
    fftSamp = 0;
    fftSampNeeded = nfft;
    currentRow = 0;
}

}  // namespace telmora
