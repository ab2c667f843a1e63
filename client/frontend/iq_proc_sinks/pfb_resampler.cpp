/*
 * Designs a low-pass filter once in the constructor, then converts sample rates with it in a const
 * method that keeps no state between calls. The constructor settles the tap count, builds and
 * normalises the prototype and deals its taps out to the branch rows; a refused design leaves
 * num_taps_ at 0, which makes usable() fail and resample return 1. For each output time, resample
 * finds the position on the upsampled grid, takes two neighbouring branch sums from
 * dot_interleaved and blends them linearly. Input outside the given block counts as zero.
 */
#include "client/frontend/iq_proc_sinks/pfb_resampler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

#include "common/fft_window.h"
#include "common/logging.h"

namespace telmora {

namespace {

// Larger designs are refused: the prototype is built in memory and indexed by int.
constexpr std::uint64_t kMaxTaps = std::uint64_t{1} << 24;

// Four floats loaded from any address.
typedef float Float4 __attribute__((vector_size(16), __may_alias__, aligned(4)));

// Sum of x[i] * taps[i] over `count` floats of interleaved complex input (re, im, re, ...)
// against duplicated taps: even floats add to the real part, odd ones to the imaginary.
void dot_interleaved(const float* x, const float* taps, std::size_t count, double& re, double& im) {
    // Four independent accumulators let the additions of one round overlap. In each of them lanes
    // 0 and 2 collect real parts and lanes 1 and 3 imaginary parts, which holds because i advances
    // in multiples of 4.
    Float4 acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        acc0 += *reinterpret_cast<const Float4*>(x + i) * *reinterpret_cast<const Float4*>(taps + i);
        acc1 += *reinterpret_cast<const Float4*>(x + i + 4) * *reinterpret_cast<const Float4*>(taps + i + 4);
        acc2 += *reinterpret_cast<const Float4*>(x + i + 8) * *reinterpret_cast<const Float4*>(taps + i + 8);
        acc3 += *reinterpret_cast<const Float4*>(x + i + 12) * *reinterpret_cast<const Float4*>(taps + i + 12);
    }
    for (; i + 4 <= count; i += 4) {
        acc0 += *reinterpret_cast<const Float4*>(x + i) * *reinterpret_cast<const Float4*>(taps + i);
    }
    const Float4 acc = (acc0 + acc1) + (acc2 + acc3);
    float sum_re = acc[0] + acc[2];
    float sum_im = acc[1] + acc[3];
    // count is even, so at most one complex sample is left here.
    for (; i + 2 <= count; i += 2) {
        sum_re += x[i] * taps[i];
        sum_im += x[i + 1] * taps[i + 1];
    }
    re = sum_re;
    im = sum_im;
}

}  // namespace

PfbResampler::PfbResampler(const double& input_rate, const double& output_rate, const std::uint64_t& num_taps,
                           const std::uint64_t& num_filters, const double& cutoff, const std::int32_t& window,
                           const double& attenuation, const double& transition_width)
    : logger_(named_logger_or_silent("PfbResampler")),
      input_rate_(input_rate),
      output_rate_(output_rate),
      num_filters_(num_filters) {
    const std::uint64_t n_filters = num_filters_;
    if (n_filters == 0) {
        logger_->warn("PfbResampler: filter count 0, nothing can be resampled");
        return;
    }
    std::uint64_t count = num_taps;
    if (count == 0) {
        // A zero transition width gives infinity or NaN and is refused below. With 32 filters,
        // attenuation 60 and width 0.1 this is ceil(1920 / 2.2) = 873 taps.
        const double derived = std::ceil(static_cast<double>(n_filters) * attenuation / (transition_width * 22.0));
        if (!std::isfinite(derived) || derived < 1.0 || derived > static_cast<double>(kMaxTaps)) {
            logger_->warn("PfbResampler: unusable derived tap count from attenuation {} and transition width {}",
                          attenuation, transition_width);
            return;
        }
        count = static_cast<std::uint64_t>(derived);
    }
    if (count > kMaxTaps || n_filters > kMaxTaps) {
        logger_->warn("PfbResampler: {} taps for {} filters is too large a design", count, n_filters);
        return;
    }
    // Rounds up so that every branch gets the same number of taps: 873 taps for 32 filters become
    // 28 * 32 = 896. The limits above keep the result below 2^25, so the int casts further down
    // hold.
    const std::uint64_t taps = (count + n_filters - 1) / n_filters * n_filters;
    // A single tap would make num_taps_ / 2 - 1 wrap around in the lower span.
    if (taps < 2) {
        logger_->warn("PfbResampler: {} taps is too few for a filter", taps);
        return;
    }
    num_taps_ = taps;
    logger_->debug("num_taps: {}", num_taps_);

    // The cutoff is a fraction of the input rate, while the prototype runs on a grid N times
    // finer, hence the division. A cutoff of 0.5 with 32 filters gives pi / 32, half the input
    // rate.
    const double omega_c = cutoff * 2.0 * std::numbers::pi / static_cast<double>(n_filters);
    const int t_count = static_cast<int>(num_taps_);
    const cv::Mat w = make_fft_window(t_count, 1, window, true);

    std::vector<float> h(num_taps_);
    const std::uint64_t centre = num_taps_ / 2;
    for (std::uint64_t i = 0; i < num_taps_; ++i) {
        const double a = static_cast<double>(i) - static_cast<double>(centre);
        const float argument = static_cast<float>(a * omega_c);
        h[i] = static_cast<float>(static_cast<double>(std::sin(argument)) / (a * std::numbers::pi));
    }
    // The loop divided 0 by 0 at the centre. The limit of the sinc has to replace that NaN before
    // the weighting, or the sum and with it every tap would become NaN.
    h[centre] = static_cast<float>(omega_c / std::numbers::pi);
    double sum = 0.0;
    const auto* weights = w.ptr<cv::Vec2f>(0);
    for (std::uint64_t i = 0; i < num_taps_; ++i) {
        h[i] *= weights[i][0];
        sum += h[i];
    }
    prototype_.create(1, t_count, CV_32FC2);
    auto* proto = prototype_.ptr<cv::Vec2f>(0);
    for (std::uint64_t i = 0; i < num_taps_; ++i) {
        h[i] = static_cast<float>(h[i] / sum);
        proto[i] = cv::Vec2f(h[i], h[i]);
    }

    // Row k holds taps k, k + N, k + 2N, ... in reverse order.
    taps_per_branch_ = num_taps_ / n_filters;
    bank_.create(static_cast<int>(n_filters), static_cast<int>(taps_per_branch_), CV_32FC2);
    interleaved_bank_.assign(n_filters * taps_per_branch_ * 2, 0.0f);
    for (std::uint64_t k = 0; k < n_filters; ++k) {
        auto* row = bank_.ptr<cv::Vec2f>(static_cast<int>(k));
        float* flat = interleaved_bank_.data() + k * taps_per_branch_ * 2;
        for (std::uint64_t c = 0; c < taps_per_branch_; ++c) {
            // Reversed so that walking forward through the input performs a convolution. With 4
            // filters and 12 taps, row 1 holds h[9], h[5], h[1].
            const float tap = h[(taps_per_branch_ - 1 - c) * n_filters + k];
            row[c] = cv::Vec2f(tap, tap);
            flat[2 * c] = tap;
            flat[2 * c + 1] = tap;
        }
    }
    // The two spans always add up to taps_per_branch_, so an input window never runs past its row:
    // 896 taps for 32 filters give 13 and 15, together 28.
    lower_span_ = (num_taps_ / 2 - 1) / n_filters;
    upper_span_ = num_taps_ / 2 / n_filters + 1;
    logger_->debug("PfbResampler created");
}

bool PfbResampler::usable() const {
    // The constructor does not check the rates, so they are tested here; NaN fails as well.
    return num_taps_ != 0 && std::isfinite(input_rate_) && input_rate_ > 0.0 && std::isfinite(output_rate_) &&
           output_rate_ > 0.0;
}

std::int32_t PfbResampler::resample(cv::Mat& output, const cv::Mat& input, double t0, double t_start,
                                    double t_end) const {
    if (!usable()) {
        logger_->warn("resample: refused, rates {} -> {} Hz with {} taps", input_rate_, output_rate_, num_taps_);
        return 1;
    }
    if (!input.empty() && (input.type() != CV_32FC2 || input.rows != 1)) {
        logger_->warn("resample: input must be one row of complex float samples");
        return 1;
    }
    const double fin = input_rate_;
    const double fout = output_rate_;
    const auto n = static_cast<std::int64_t>(input.empty() ? 0 : input.cols);
    // NaN means "use the default" and must be replaced before the finiteness test, which would
    // refuse it.
    if (std::isnan(t_start)) t_start = t0;
    if (std::isnan(t_end)) t_end = t0 + static_cast<double>(n) / fin;
    if (!std::isfinite(t0) || !std::isfinite(t_start) || !std::isfinite(t_end)) {
        logger_->warn("resample: span {} to {} from t0 {} is not finite", t_start, t_end, t0);
        return 1;
    }
    if (t_start >= t_end) return 1;
    const double wanted = (t_end - t_start) * fout;
    if (!std::isfinite(wanted) || wanted >= static_cast<double>(INT_MAX)) {
        logger_->warn("resample: {} output samples do not fit one row", wanted);
        return 1;
    }
    // A fractional last sample is dropped: 2.9 wanted samples give 2, and 0.9 gives none, which
    // counts as nothing to convert.
    const auto count = static_cast<std::uint64_t>(wanted);
    if (count == 0) return 1;

    // Zero-filled because the loop below skips positions without input. This replaces output
    // before the input pointer is taken, so output and input must not be the same Mat object.
    output = cv::Mat::zeros(1, static_cast<int>(count), CV_32FC2);
    auto* out = output.ptr<cv::Vec2f>(0);
    const float* x = n > 0 ? input.ptr<float>(0) : nullptr;
    const auto N = static_cast<std::int64_t>(num_filters_);
    const auto L1 = static_cast<std::int64_t>(lower_span_);
    const auto L2 = static_cast<std::int64_t>(upper_span_);
    const auto row_floats = static_cast<std::int64_t>(taps_per_branch_ * 2);
    // Distance between output samples in upsampled grid positions: 96 kHz to 48 kHz with 32
    // filters steps by 64. A start 1 ms after t0 gives an offset of 3072.
    const double step = fin * static_cast<double>(N) / fout;
    const double offset = (t_start - t0) * fin * static_cast<double>(N);
    // Beyond this the upsampled position no longer fits a signed 64-bit integer.
    constexpr double kLargestPosition = 4.0e18;

    // Branch sum of bank row k over the input window [b - L1, b + L2) clipped to the input;
    // false when the window holds no input.
    auto branch_sum = [&](std::int64_t b, std::int64_t k, double& re, double& im) {
        const std::int64_t lo = b - L1;
        const std::int64_t hi = b + L2;
        if (hi < 0 || lo > n) return false;
        const std::int64_t first = std::max<std::int64_t>(lo, 0);
        const std::int64_t last = std::min<std::int64_t>(hi, n);
        if (last <= first) return false;
        // Skips the taps whose input would lie before the block: with lo = -2 the third tap meets
        // sample 0. The factor 2 counts floats, not complex samples.
        const float* taps = interleaved_bank_.data() + k * row_floats + 2 * (first - lo);
        dot_interleaved(x + 2 * first, taps, static_cast<std::size_t>(2 * (last - first)), re, im);
        return true;
    };

    for (std::uint64_t i = 0; i < count; ++i) {
        // Computed from i each time, so rounding errors do not build up over a long output.
        const double u = static_cast<double>(i) * step + offset;
        if (!(u >= 0.0) || u >= kLargestPosition) continue;  // before the input, or far beyond it
        const auto m = static_cast<std::int64_t>(std::floor(u));
        const auto delta = static_cast<float>(u - static_cast<double>(m));
        // b is the input sample and k the branch. For u = 70.25 with 32 filters, m is 70, b is 2
        // and k is 6, and the result is 0.75 of branch 6 plus 0.25 of branch 7.
        const std::int64_t b = m / N;
        const std::int64_t k = m % N;
        double s1_re = 0.0, s1_im = 0.0;
        if (!branch_sum(b, k, s1_re, s1_im)) continue;
        const std::int64_t k2 = (k + 1) % N;
        double s2_re = 0.0, s2_im = 0.0;
        // After the last branch comes branch 0 of the next input sample: m = 63 with 32 filters
        // pairs branch 31 at b = 1 with branch 0 at b = 2.
        const bool has_next = k2 != 0 ? branch_sum(b, k2, s2_re, s2_im) : branch_sum((m + 1) / N, 0, s2_re, s2_im);
        if (!has_next) continue;
        const double d = delta;
        out[i] = cv::Vec2f(static_cast<float>(d * s2_re + (1.0 - d) * s1_re),
                           static_cast<float>(d * s2_im + (1.0 - d) * s1_im));
    }
    return 0;
}

}  // namespace telmora
