#include "server/pipeline/spectrum/guppi_to_spectrum.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <spdlog/sinks/sink.h>

#include "common/fft_window.h"
#include "common/logging.h"
#include "server/pipeline/stage_support/lazy_zero_mat.h"

namespace telmora {

namespace {

std::uint64_t checked_nfft(std::uint64_t nfft, std::uint64_t overlap, std::uint64_t nchan, std::uint64_t batchRows) {
    if (nfft < 2 || nfft % 2 != 0) throw std::runtime_error(fmt::format("nfft must be even and at least 2, got {}", nfft));
    if (overlap != nfft / 2) {
        throw std::runtime_error(fmt::format("overlap must be half of nfft {}, got {}", nfft, overlap));
    }
    if (nchan == 0) throw std::runtime_error("A spectrum needs at least one channel");
    if (batchRows == 0) throw std::runtime_error("A spectrum batch needs at least one row");
    constexpr auto kMaxColumns = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (nfft > kMaxColumns / nchan || batchRows > kMaxColumns) {
        throw std::runtime_error(fmt::format("A spectrum row of {} channels x {} bins is too large", nchan, nfft));
    }
    return nfft;
}

// Points (complex values of both polarisations) per row from which a row is shared out over threads.
constexpr std::uint64_t kParallelPoints = 1 << 15;

// Splits samples of four values (polarisation 0 real and imaginary, then polarisation 1) in
// two rows of floats; 8-bit values convert exactly.
template <typename Value>
void split_polarisations(const Value* __restrict in, float* __restrict pol0, float* __restrict pol1,
                         std::uint64_t count) {
    for (std::uint64_t t = 0; t < count; ++t) {
        pol0[2 * t] = static_cast<float>(in[4 * t]);
        pol0[2 * t + 1] = static_cast<float>(in[4 * t + 1]);
        pol1[2 * t] = static_cast<float>(in[4 * t + 2]);
        pol1[2 * t + 1] = static_cast<float>(in[4 * t + 3]);
    }
}

// The kernels below run over every sample of a row; OpenCV's portable vector types keep
// them vectorised on every target while doing exactly the arithmetic of their scalar tails.

void apply_window(const float* __restrict in, const float* __restrict weights, float* __restrict out, int count) {
    int i = 0;
#if CV_SIMD128
    for (; i + 4 <= count; i += 4) cv::v_store(out + i, cv::v_load(in + i) * cv::v_load(weights + i));
#endif
    for (; i < count; ++i) out[i] = in[i] * weights[i];
}

// Windows `count` samples of four floats (both polarisations) straight into two DFT rows;
// `weights` holds both components of each of the `count` window positions.
void window_split(const float* __restrict in, const float* __restrict weights, float* __restrict pol0,
                  float* __restrict pol1, int count) {
    int t = 0;
#if CV_SIMD128
    // Two samples at a time: the lower halves of both are polarisation 0, the upper halves polarisation 1.
    for (; t + 2 <= count; t += 2) {
        const cv::v_float32x4 first = cv::v_load(in + 4 * t);
        const cv::v_float32x4 second = cv::v_load(in + 4 * t + 4);
        const cv::v_float32x4 w = cv::v_load(weights + 2 * t);
        cv::v_store(pol0 + 2 * t, cv::v_combine_low(first, second) * w);
        cv::v_store(pol1 + 2 * t, cv::v_combine_high(first, second) * w);
    }
#endif
    for (; t < count; ++t) {
        pol0[2 * t] = in[4 * t] * weights[2 * t];
        pol0[2 * t + 1] = in[4 * t + 1] * weights[2 * t + 1];
        pol1[2 * t] = in[4 * t + 2] * weights[2 * t];
        pol1[2 * t + 1] = in[4 * t + 3] * weights[2 * t + 1];
    }
}

// The same for 8-bit samples: each value widens exactly to a float and is then multiplied by
// its weight, which is what converting the block to floats first and windowing that computes.
void window_split(const std::int8_t* __restrict in, const float* __restrict weights, float* __restrict pol0,
                  float* __restrict pol1, int count) {
    int t = 0;
#if CV_SIMD128
    // Four samples (sixteen values) at a time, each widened into a vector of its four values.
    for (; t + 4 <= count; t += 4) {
        cv::v_int16x8 low, high;
        cv::v_expand(cv::v_load(in + 4 * t), low, high);
        cv::v_int32x4 s0, s1, s2, s3;
        cv::v_expand(low, s0, s1);
        cv::v_expand(high, s2, s3);
        const cv::v_float32x4 f0 = cv::v_cvt_f32(s0), f1 = cv::v_cvt_f32(s1);
        const cv::v_float32x4 f2 = cv::v_cvt_f32(s2), f3 = cv::v_cvt_f32(s3);
        const cv::v_float32x4 w01 = cv::v_load(weights + 2 * t);
        const cv::v_float32x4 w23 = cv::v_load(weights + 2 * t + 4);
        cv::v_store(pol0 + 2 * t, cv::v_combine_low(f0, f1) * w01);
        cv::v_store(pol1 + 2 * t, cv::v_combine_high(f0, f1) * w01);
        cv::v_store(pol0 + 2 * t + 4, cv::v_combine_low(f2, f3) * w23);
        cv::v_store(pol1 + 2 * t + 4, cv::v_combine_high(f2, f3) * w23);
    }
#endif
    for (; t < count; ++t) {
        pol0[2 * t] = static_cast<float>(in[4 * t]) * weights[2 * t];
        pol0[2 * t + 1] = static_cast<float>(in[4 * t + 1]) * weights[2 * t + 1];
        pol1[2 * t] = static_cast<float>(in[4 * t + 2]) * weights[2 * t];
        pol1[2 * t + 1] = static_cast<float>(in[4 * t + 3]) * weights[2 * t + 1];
    }
}

// Stores the summed power of count complex bins of both polarisations plus 1e-10, in
// double precision so that silence comes out at exactly -100 dB.
void store_power(const float* __restrict x0, const float* __restrict x1, double* __restrict power, int count) {
    int k = 0;
#if CV_SIMD128_64F
    const cv::v_float64x2 floor = cv::v_setall_f64(1e-10);
    const auto sum = [&](const cv::v_float64x2& re0, const cv::v_float64x2& im0, const cv::v_float64x2& re1,
                         const cv::v_float64x2& im1) { return re0 * re0 + im0 * im0 + re1 * re1 + im1 * im1 + floor; };
    for (; k + 4 <= count; k += 4) {
        cv::v_float32x4 re0, im0, re1, im1;
        cv::v_load_deinterleave(x0 + 2 * k, re0, im0);
        cv::v_load_deinterleave(x1 + 2 * k, re1, im1);
        cv::v_store(power + k, sum(cv::v_cvt_f64(re0), cv::v_cvt_f64(im0), cv::v_cvt_f64(re1), cv::v_cvt_f64(im1)));
        cv::v_store(power + k + 2, sum(cv::v_cvt_f64_high(re0), cv::v_cvt_f64_high(im0), cv::v_cvt_f64_high(re1),
                                       cv::v_cvt_f64_high(im1)));
    }
#endif
    for (; k < count; ++k) {
        const double re0 = x0[2 * k], im0 = x0[2 * k + 1], re1 = x1[2 * k], im1 = x1[2 * k + 1];
        power[k] = re0 * re0 + im0 * im0 + re1 * re1 + im1 * im1 + 1e-10;
    }
}

// A buffer per thread that only grows, so rows never allocate once it has reached the largest size asked for.
cv::Mat thread_buffer(cv::Mat& storage, int rows, int cols, int type) {
    const std::size_t bytes = static_cast<std::size_t>(rows) * cols * CV_ELEM_SIZE(type);
    if (storage.empty() || storage.total() * storage.elemSize() < bytes) {
        storage.create(rows, cols * static_cast<int>(CV_ELEM_SIZE(type)), CV_8U);
    }
    return cv::Mat(rows, cols, type, storage.data);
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
    // Batches start zero-filled; pages are mapped as rows are written, so complex bins
    // that a run never keeps take no memory.
    specSlots_ = lazy_zeros(rows, m * n, CV_32F);
    iqSlots_ = {lazy_zeros(rows, m * n, CV_32FC2), lazy_zeros(rows, m * n, CV_32FC2)};
    specBatch = specSlots_;
    iqBatch = iqSlots_;
    batchMask = cv::Mat(rows, m * n, CV_8U, cv::Scalar(255));
    input_ = lazy_zeros(2 * m, n, CV_32FC2);
    rawSplitBlock = {input_.rowRange(0, m), input_.rowRange(m, 2 * m)};
}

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
    const bool eightBit = block.samples.empty() && !block.samples_8bit.empty();
    const std::uint64_t held = eightBit ? block.samples_8bit.size() / 2 : block.samples.size();
    if ((eightBit && block.samples_8bit.size() % 2 != 0) || held != shape[0] * shape[1] * shape[2]) {
        throw std::runtime_error(
            fmt::format("The block holds {} samples, not {} x {} x {}", held, shape[0], shape[1], shape[2]));
    }
    if (shape[1] > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error(fmt::format("A block of {} samples per channel is too long", shape[1]));
    }
    // Each element holds real and imaginary of polarisation 0, then of polarisation 1.
    const int rows = static_cast<int>(shape[0]), cols = static_cast<int>(shape[1]);
    if (eightBit) {
        block_ = cv::Mat(rows, cols, CV_8SC4, const_cast<std::int8_t*>(block.samples_8bit.data()));
    } else {
        block_ = cv::Mat(rows, cols, CV_32FC4, const_cast<std::complex<float>*>(block.samples.data()));
    }
    logger->trace("Created rawBlock {} x {} x 4, {} bytes", block_.rows, block_.cols, block_.total() * block_.elemSize());
}

void GuppiToSpectrum::windowFromBlock(int channel, std::uint64_t at, const float* weights, float* pol0, float* pol1,
                                      int count) const {
    if (block_.depth() == CV_8S) {
        window_split(block_.ptr<std::int8_t>(channel) + 4 * at, weights, pol0, pol1, count);
    } else {
        window_split(block_.ptr<float>(channel) + 4 * at, weights, pol0, pol1, count);
    }
}

void GuppiToSpectrum::checkBlockRange(std::uint64_t samps, std::uint64_t count) const {
    if (fftSamp + count > nfft) {
        throw std::runtime_error(fmt::format("fftSamp + numSamples > nfft! {} + {} > {}", fftSamp, count, nfft));
    }
    if (count != 0 && (block_.empty() || samps + count > static_cast<std::uint64_t>(block_.cols))) {
        throw std::runtime_error(fmt::format("Samples {} to {} are outside the loaded block of {} samples", samps,
                                             samps + count, block_.empty() ? 0 : block_.cols));
    }
}

void GuppiToSpectrum::copyFromBlock(int firstChannel, int endChannel, std::uint64_t samps, std::uint64_t count,
                                    std::uint64_t inputAt) {
    const int m = static_cast<int>(nchan);
    for (int c = firstChannel; c < endChannel; ++c) {
        float* pol0 = input_.ptr<float>(c) + 2 * inputAt;
        float* pol1 = input_.ptr<float>(m + c) + 2 * inputAt;
        if (block_.depth() == CV_8S) {
            split_polarisations(block_.ptr<std::int8_t>(c) + 4 * samps, pol0, pol1, count);
        } else {
            split_polarisations(block_.ptr<float>(c) + 4 * samps, pol0, pol1, count);
        }
    }
}

void GuppiToSpectrum::copySamples(std::uint64_t& samps, std::uint64_t count) {
    checkBlockRange(samps, count);
    copyFromBlock(0, static_cast<int>(nchan), samps, count, fftSamp);
    fftSamp += count;
    fftSampNeeded -= count;
    samps += count;
}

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
    computeRows(samps, 1, batchComplete);
}

std::uint64_t GuppiToSpectrum::computeRows(std::uint64_t& samps, std::uint64_t maxRows, bool& batchComplete) {
    const std::uint64_t rows = computeRowsFromBlock(samps, std::min(std::max<std::uint64_t>(maxRows, 1), batchRows - currentRow));
    currentRow += rows;
    batchComplete = currentRow == batchRows;
    if (batchComplete) currentRow = 0;
    return rows;
}

std::uint64_t GuppiToSpectrum::computeRowsAhead(std::uint64_t& samps, std::uint64_t maxRows) {
    // The current batch and the following slots, never reaching round to the current one again.
    const std::uint64_t room = slots_ * batchRows - currentRow;
    const std::uint64_t rows = computeRowsFromBlock(samps, std::min(std::max<std::uint64_t>(maxRows, 1), room));
    const std::uint64_t filled = currentRow + rows;
    currentRow = std::min(filled, batchRows);
    rowsAhead_ = filled - currentRow;
    return rows;
}

std::uint64_t GuppiToSpectrum::computeRowsFromBlock(std::uint64_t& samps, std::uint64_t maxRows) {
    checkBlockRange(samps, fftSampNeeded);
    // The first row takes what the input still needs, every later one a hop of new samples.
    const std::uint64_t available = static_cast<std::uint64_t>(block_.empty() ? 0 : block_.cols) - samps;
    std::uint64_t rows = 1;
    if (available >= fftSampNeeded) rows += (available - fftSampNeeded) / step;
    rows = std::min(rows, maxRows);
    const int m = static_cast<int>(nchan);
    const auto body = [&, first_sample = samps, rows](const cv::Range& channels) {
        computeChannels(channels.start, channels.end, first_sample, rows);
    };
    // Channels are independent: large rows are shared out over OpenCV's worker threads,
    // each stripe writing only its own channels' rows and columns, for all rows at once.
    const std::uint64_t points = 2 * nchan * nfft * rows;
    if (nchan > 1 && points >= kParallelPoints) {
        // Many stripes per thread, each with all rows of its channels, so that threads that
        // finish early take over the work of a slow one.
        const double stripes = std::min<double>({static_cast<double>(nchan),
                                                 static_cast<double>(points / kParallelPoints) * 4,
                                                 8.0 * cv::getNumThreads()});
        cv::parallel_for_(cv::Range(0, m), body, stripes);
    } else {
        body(cv::Range(0, m));
    }
    if (traceEnabled()) {
        logger->trace("stokesIFlat shape: {} x {} {}", 1, m * nfft, 1);
        logger->trace("specRow shape: {} x {} {}", 1, m * nfft, 1);
    }
    samps += fftSampNeeded + (rows - 1) * step;
    fftSamp = nfft / 2;
    fftSampNeeded = nfft / 2;
    return rows;
}

void GuppiToSpectrum::computeChannels(int firstChannel, int endChannel, std::uint64_t samps, std::uint64_t rows) {
    const int n = static_cast<int>(nfft);
    const int m = static_cast<int>(nchan);
    const int half = n / 2;
    const int k = endChannel - firstChannel;
    const int r = static_cast<int>(rows);
    // The windowed input of every row of these channels, so that one DFT call transforms
    // them all: row `row`, polarisation `pol`, channel `c` is DFT row (row * 2 + pol) * k + c - firstChannel.
    thread_local cv::Mat stackStorage;
    cv::Mat stack = thread_buffer(stackStorage, r * 2 * k, n, CV_32FC2);
    const auto stackRow = [&](int row, int pol, int c) { return stack.ptr<float>((row * 2 + pol) * k + c - firstChannel); };
    const float* weights = window.ptr<float>(0);  // both components of every column

    // The first row completes the input carried over from the rows before.
    copyFromBlock(firstChannel, endChannel, samps, fftSampNeeded, fftSamp);
    for (int c = firstChannel; c < endChannel; ++c) {
        apply_window(input_.ptr<float>(c), weights, stackRow(0, 0, c), 2 * n);
        apply_window(input_.ptr<float>(m + c), weights, stackRow(0, 1, c), 2 * n);
    }
    // Every later row is the second half of the row before plus a hop of new samples:
    // both halves come straight from the block, except the first row's second half.
    const std::uint64_t firstNew = samps + fftSampNeeded;
    for (int row = 1; row < r; ++row) {
        const std::uint64_t fresh = firstNew + static_cast<std::uint64_t>(row - 1) * static_cast<std::uint64_t>(half);
        for (int c = firstChannel; c < endChannel; ++c) {
            float* pol0 = stackRow(row, 0, c);
            float* pol1 = stackRow(row, 1, c);
            if (row == 1) {
                apply_window(input_.ptr<float>(c) + n, weights, pol0, n);
                apply_window(input_.ptr<float>(m + c) + n, weights, pol1, n);
            } else {
                windowFromBlock(c, fresh - half, weights, pol0, pol1, half);
            }
            windowFromBlock(c, fresh, weights + n, pol0 + n, pol1 + n, half);
        }
    }
    cv::dft(stack, stack, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);

    for (int row = 0; row < r; ++row) {
        storeRow(stack.rowRange(row * 2 * k, (row + 1) * 2 * k), firstChannel, endChannel,
                 slotRow(currentRow + static_cast<std::uint64_t>(row)));
    }

    // The input carries the last row's second half into the rows to come.
    if (r > 1) {
        copyFromBlock(firstChannel, endChannel, firstNew + static_cast<std::uint64_t>(r - 2) * half, half, half);
    }
    const std::size_t halfBytes = static_cast<std::size_t>(half) * 2 * sizeof(float);
    for (int c = firstChannel; c < endChannel; ++c) {
        for (int inputRow : {c, m + c}) {
            float* data = input_.ptr<float>(inputRow);
            std::memcpy(data, data + n, halfBytes);
        }
    }
}

void GuppiToSpectrum::storeRow(const cv::Mat& spectra, int firstChannel, int endChannel, int row) {
    const int n = static_cast<int>(nfft);
    const int m = static_cast<int>(nchan);
    const int half = n / 2;
    const int k = endChannel - firstChannel;
    const std::size_t halfBytes = static_cast<std::size_t>(half) * 2 * sizeof(float);

    // Power, logarithm and scaling run one channel at a time on a buffer that stays in cache.
    thread_local cv::Mat powerStorage;
    cv::Mat power = thread_buffer(powerStorage, 1, n, CV_64F);
    double* p = power.ptr<double>(0);
    // Channels go out in ascending frequency; within a channel the upper half of the bins
    // (negative frequencies) comes first.
    for (int c = firstChannel; c < endChannel; ++c) {
        const int offset = (ascending ? c : m - 1 - c) * n;
        const float* x0 = spectra.ptr<float>(c - firstChannel);
        const float* x1 = spectra.ptr<float>(k + c - firstChannel);
        if (keepIQ_) {
            float* iq0 = iqSlots_[0].ptr<float>(row) + 2 * offset;
            float* iq1 = iqSlots_[1].ptr<float>(row) + 2 * offset;
            std::memcpy(iq0, x0 + n, halfBytes);
            std::memcpy(iq0 + n, x0, halfBytes);
            std::memcpy(iq1, x1 + n, halfBytes);
            std::memcpy(iq1 + n, x1, halfBytes);
        }
        store_power(x0 + n, x1 + n, p, half);
        store_power(x0, x1, p + half, half);
        // 10 log10(P + 1e-10) in double precision, rounded once: silence is exactly -100 dB.
        cv::log(power, power);
        cv::Mat spec(1, n, CV_32F, specSlots_.ptr<float>(row) + offset);
        power.convertTo(spec, CV_32F, 10.0 / std::numbers::ln10);
    }
}

void GuppiToSpectrum::setBatchSlots(std::size_t slots) {
    if (slots == 0) throw std::runtime_error("A spectrum needs at least one batch slot");
    if (currentRow != 0) throw std::runtime_error("Batch slots are set before the first row");
    const int rows = static_cast<int>(batchRows * slots);
    const int cols = specSlots_.cols;
    specSlots_ = lazy_zeros(rows, cols, CV_32F);
    iqSlots_ = {lazy_zeros(rows, cols, CV_32FC2), lazy_zeros(rows, cols, CV_32FC2)};
    slots_ = slots;
    slot_ = 0;
    showSlot();
}

void GuppiToSpectrum::nextBatchSlot() {
    slot_ = (slot_ + 1) % slots_;
    showSlot();
    // Rows computed ahead into this slot belong to its batch.
    currentRow = std::min(rowsAhead_, batchRows);
    rowsAhead_ -= currentRow;
}

void GuppiToSpectrum::showSlot() {
    const cv::Range rows(static_cast<int>(slot_ * batchRows), static_cast<int>((slot_ + 1) * batchRows));
    specBatch = specSlots_.rowRange(rows);
    iqBatch = {iqSlots_[0].rowRange(rows), iqSlots_[1].rowRange(rows)};
}

int GuppiToSpectrum::slotRow(std::uint64_t row) const {
    return static_cast<int>((slot_ * batchRows + row) % (slots_ * batchRows));
}

void GuppiToSpectrum::reset() {
    fftSamp = 0;
    fftSampNeeded = nfft;
    currentRow = 0;
    rowsAhead_ = 0;
}

}  // namespace telmora
