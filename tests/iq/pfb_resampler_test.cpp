/*
 * Checks the resampler by comparing it with an independent double-precision calculation and with
 * gains and frequencies that can be worked out by hand. The signal helpers build complex input,
 * to_mat turns it into the one-row matrix that resample takes, and at reads results back as
 * doubles. The design tests look at the tap count, window spans and bank layout that the
 * constructor settles; the later tests run resample with an input, its start time t0 and an output
 * span from ts to te. A return of 0 means output was written, and 1 means refusal with the output
 * matrix left alone.
 */
#include "client/frontend/iq_proc_sinks/pfb_resampler.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

// As ts or te, NaN stands for the default: start at t0 and end where the input ends. As a rate or
// as t0 it is an error, which the refusal cases check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The design both users ask for.
PfbResampler make_default(double fin, double fout) { return PfbResampler(fin, fout, 0, 32, 0.5, 2, 90.0, 0.05); }

// Packs the samples into one row with the real part in channel 0 and the imaginary part in channel
// 1. The matrix owns its data, so it stays valid after the vector is gone.
cv::Mat to_mat(const std::vector<std::complex<float>>& samples) {
    cv::Mat m(1, static_cast<int>(samples.size()), CV_32FC2);
    for (std::size_t i = 0; i < samples.size(); ++i) m.at<cv::Vec2f>(0, static_cast<int>(i)) = {samples[i].real(), samples[i].imag()};
    return m;
}

// Widening float to double is exact, so differences against the reference are not rounded a second
// time.
std::complex<double> at(const cv::Mat& m, int i) {
    const auto v = m.at<cv::Vec2f>(0, i);
    return {v[0], v[1]};
}

// A unit tone plus a little noise, so every tap position matters.
std::vector<std::complex<float>> test_signal(std::size_t n, double rate, double hz) {
    // The fixed seed gives the same noise on each run, so a failing comparison can be repeated.
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<std::complex<float>> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        x[i] = {static_cast<float>(std::cos(phase)) + noise(generator), static_cast<float>(std::sin(phase)) + noise(generator)};
    }
    return x;
}

// The resampling loop written out plainly in double precision, 32 filters, 2624 Hamming
// taps, with signed window arithmetic.
std::vector<std::complex<double>> reference_resample(const std::vector<std::complex<float>>& x, double fin, double fout,
                                                     double t0, double ts, double te) {
    // 2624 taps split over 32 filters leave P = 82 taps per filter, which is also the number of
    // input samples in one window.
    const std::int64_t N = 32, T = 2624, P = T / N;
    // The cutoff is pi / 32 radians per step of the 32-times finer grid, so the sinc crosses zero
    // at multiples of 32 taps from its centre.
    const double wc = 0.5 * 2.0 * std::numbers::pi / static_cast<double>(N);
    std::vector<double> h(T);
    double sum = 0.0;
    for (std::int64_t i = 0; i < T; ++i) {
        const double a = static_cast<double>(i - T / 2);
        // The sinc is 0 / 0 at tap 1312, so its limit wc / pi = 1 / 32 is written in directly.
        h[i] = i == T / 2 ? wc / std::numbers::pi : std::sin(a * wc) / (a * std::numbers::pi);
        // Dividing by T - 1 makes the window symmetric about 1311.5 while the sinc is centred on
        // tap 1312, so the taps are not exactly symmetric.
        h[i] *= 0.53836 - 0.46164 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(T - 1));
        sum += h[i];
    }
    // The whole prototype sums to 1, so each of the 32 filters sums to about 1 / 32. No gain is
    // added back later, which is why outputs are about 1 / 32 of the input.
    for (auto& tap : h) tap /= sum;
    // Filter k takes one tap out of 32, in reverse order, so that a rising input index walks the
    // filter backwards as convolution needs. Column 40 of filter 0 is (81 - 40) * 32 = tap 1312,
    // the centre.
    auto bank = [&](std::int64_t k, std::int64_t c) { return h[(P - 1 - c) * N + k]; };
    // L1 = 1311 / 32 = 40 and L2 = 41 + 1 = 42, so the window runs from b - 40 up to but not
    // including b + 42, which is 82 samples.
    const std::int64_t L1 = (T / 2 - 1) / N, L2 = T / 2 / N + 1;
    const auto n = static_cast<std::int64_t>(x.size());
    if (std::isnan(ts)) ts = t0;
    if (std::isnan(te)) te = t0 + static_cast<double>(n) / fin;
    const auto count = static_cast<std::uint64_t>((te - ts) * fout);
    std::vector<std::complex<double>> y(count);
    auto window_sum = [&](std::int64_t b, std::int64_t k, std::complex<double>& s) {
        if (b + L2 < 0 || b - L1 > n) return false;
        bool any = false;
        s = 0.0;
        // Near the edges the loop is clipped to the input, but the tap column is still counted
        // from the unclipped start b - L1. At b = 0, sample 0 therefore still meets column 40;
        // counting from the clipped start would shift the filter.
        for (std::int64_t j = std::max<std::int64_t>(b - L1, 0); j < std::min<std::int64_t>(b + L2, n); ++j) {
            s += std::complex<double>(x[j].real(), x[j].imag()) * bank(k, j - (b - L1));
            any = true;
        }
        return any;
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        // u is the output's position in 32nds of an input sample, counted from t0. From 6000 to
        // 48000 Hz it grows by 4 per output, so output 9 has u = 36, which is input sample b = 1
        // and filter k = 4.
        const double u = static_cast<double>(i) * fin * N / fout + (ts - t0) * fin * N;
        const auto m = static_cast<std::int64_t>(std::floor(u));
        // Outputs before t0 keep the zero they were created with. This test must come before m / N
        // and m % N, which round towards zero and would give a negative filter number.
        if (m < 0) continue;
        const double delta = static_cast<float>(u - static_cast<double>(m));
        const std::int64_t b = m / N, k = m % N;
        std::complex<double> s1, s2;
        if (!window_sum(b, k, s1)) continue;
        // The second filter is one 32nd further on. After filter 31 comes filter 0 of the next
        // input sample, so the window has to move to (m + 1) / N as well.
        const std::int64_t k2 = (k + 1) % N;
        if (!(k2 != 0 ? window_sum(b, k2, s2) : window_sum((m + 1) / N, 0, s2))) continue;
        // Linear interpolation between neighbouring filters: delta = 0 takes s1 alone, and a
        // position halfway between them averages the two.
        y[i] = delta * s2 + (1.0 - delta) * s1;
    }
    return y;
}

// The lower and upper spans must add up to the taps per filter: 40 + 42 = 2624 / 32, 1 + 3 = 128 /
// 32 and 3 + 5 = 256 / 32. A tap count of 0 asks the constructor to derive one.
TEST(PfbResamplerDesign, TapCountsSpansAndBankLayout) {
    test::register_test_loggers();
    struct Case {
        std::string name;
        std::uint64_t num_taps;
        std::uint64_t expected_taps;
        std::uint64_t expected_lower;
        std::uint64_t expected_upper;
    };
    const std::vector<Case> cases = {
        {"derived from attenuation 90 and width 0.05", 0, 2624, 40, 42},
        {"given 100 rounds up to a multiple of 32", 100, 128, 1, 3},
        {"given multiple of 32 kept", 256, 256, 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture opens before the resampler is built, so that what is logged during
        // construction is caught.
        test::ScopedLogCapture capture("PfbResampler");
        const PfbResampler r(6000.0, 48000.0, c.num_taps, 32, 0.5, 2, 90.0, 0.05);
        EXPECT_EQ(r.num_taps(), c.expected_taps);
        EXPECT_EQ(r.lower_span(), c.expected_lower);
        EXPECT_EQ(r.upper_span(), c.expected_upper);
        EXPECT_TRUE(capture.contains("num_taps: " + std::to_string(c.expected_taps)));

        const cv::Mat& proto = r.prototype();
        ASSERT_EQ(proto.cols, static_cast<int>(c.expected_taps));
        double sum = 0.0;
        for (int i = 0; i < proto.cols; ++i) {
            const auto tap = proto.at<cv::Vec2f>(0, i);
            // Each real tap fills both channels, so the real and imaginary parts of a sample get
            // the same weight.
            EXPECT_EQ(tap[0], tap[1]) << "tap " << i;
            sum += tap[0];
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        const int taps_per_branch = static_cast<int>(c.expected_taps / 32);
        ASSERT_EQ(r.bank().rows, 32);
        ASSERT_EQ(r.bank().cols, taps_per_branch);
        for (int k : {0, 1, 17, 31}) {
            for (int col : {0, taps_per_branch / 2, taps_per_branch - 1}) {
                // With 128 taps there are 4 per filter, so row 1, column 0 must hold prototype tap
                // 3 * 32 + 1 = 97.
                EXPECT_EQ(r.bank().at<cv::Vec2f>(k, col), proto.at<cv::Vec2f>(0, (taps_per_branch - 1 - col) * 32 + k));
            }
        }
    }
}

TEST(PfbResamplerDesign, CentreTapBeforeNormalisationIsCutoffOverPi) {
    // With a rectangular window the centre tap is wc / pi divided by the tap sum.
    const PfbResampler r(1.0, 1.0, 128, 32, 0.5, 0, 90.0, 0.05);
    const double wc = std::numbers::pi / 32.0;
    double sum = 0.0;
    for (int i = 0; i < 128; ++i) {
        const double a = i - 64.0;
        // The sum runs over offsets -64 to 63, so it is lopsided by one tap. Leaving out that end
        // tap or adding one would change the normalised centre value.
        sum += i == 64 ? wc / std::numbers::pi : static_cast<double>(static_cast<float>(std::sin(static_cast<float>(a * wc)) / (a * std::numbers::pi)));
    }
    EXPECT_NEAR(r.prototype().at<cv::Vec2f>(0, 64)[0], wc / std::numbers::pi / sum, 1e-7);
}

// The spans before t0 and past the end matter most here, because they exercise the skipped outputs
// and the clipped windows. Both sides cut the output count down to a whole number, so the lengths
// must match exactly.
TEST(PfbResampler, AgreesWithDoublePrecisionTranscription) {
    struct Case {
        std::string name;
        double fin, fout;
        std::size_t n;
        double t0, ts, te;
    };
    const std::vector<Case> cases = {
        {"6000 to 48000 Hz, whole input", 6000.0, 48000.0, 6000, 0.0, kNaN, kNaN},
        {"equal rates", 6000.0, 6000.0, 3000, 12.5, kNaN, kNaN},
        {"downsampling 48000 to 6000 Hz", 48000.0, 6000.0, 9600, 100.0, kNaN, kNaN},
        {"odd ratio 9980 to 48000 Hz", 9980.0, 48000.0, 4990, 0.0, kNaN, kNaN},
        {"span before t0", 6000.0, 48000.0, 3000, 2.0, 1.9, 2.2},
        {"span past the end", 6000.0, 48000.0, 3000, 2.0, 2.3, 2.7},
        {"span inside the input", 8000.0, 11025.0, 8000, 5.0, 5.25, 5.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = test_signal(c.n, c.fin, 0.1 * c.fin);
        const PfbResampler r = make_default(c.fin, c.fout);
        cv::Mat y;
        ASSERT_EQ(r.resample(y, to_mat(x), c.t0, c.ts, c.te), 0);
        const auto expected = reference_resample(x, c.fin, c.fout, c.t0, c.ts, c.te);
        ASSERT_EQ(y.rows, 1);
        ASSERT_EQ(static_cast<std::size_t>(y.cols), expected.size());
        double worst = 0.0;
        std::size_t nonzero = 0;
        for (int i = 0; i < y.cols; ++i) {
            worst = std::max(worst, std::abs(at(y, i) - expected[i]));
            // Two all-zero outputs would agree perfectly. Requiring a quarter of the outputs to be
            // above 1e-3 rules that out, even where half of the span lies past the input.
            if (std::abs(expected[i]) > 1e-3) ++nonzero;
        }
        EXPECT_LT(worst, 1e-6);
        EXPECT_GT(nonzero, expected.size() / 4) << "the comparison must cover real output";
    }
}

// The start is a hard cut: output 5999 lies 4 / 32 of a sample before t0 and must be exactly 0,
// although the filter reaches far enough ahead to touch the input.
TEST(PfbResampler, SpansOutsideTheInputStayZeroAndEarlyOutputsUseTheInput) {
    const auto x = test_signal(3000, 6000.0, 600.0);
    const PfbResampler r = make_default(6000.0, 48000.0);
    cv::Mat y;
    // 0.125 s before t0 = 2.0: 6000 outputs come before the first input sample.
    ASSERT_EQ(r.resample(y, to_mat(x), 2.0, 1.875, 2.25), 0);
    ASSERT_EQ(y.cols, 18000);
    for (int i = 0; i < 6000; ++i) ASSERT_EQ(std::abs(at(y, i)), 0.0) << i;
    // The very first output at t0 already sees the input around it.
    EXPECT_GT(std::abs(at(y, 6000)), 0.01);
    // Past the input's end plus the filter's reach, the output is 0 again.
    ASSERT_EQ(r.resample(y, to_mat(x), 2.0, 2.6, 2.7), 0);
    for (int i = 0; i < y.cols; ++i) ASSERT_EQ(std::abs(at(y, i)), 0.0) << i;
}

TEST(PfbResampler, UnitToneUpsampledKeepsFrequencyAtOneOverN) {
    std::vector<std::complex<float>> x(6000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 6000.0;
        x[i] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
    const PfbResampler r = make_default(6000.0, 48000.0);
    cv::Mat y;
    ASSERT_EQ(r.resample(y, to_mat(x), 0.0, kNaN, kNaN), 0);
    ASSERT_EQ(y.cols, 48000);
    EXPECT_NEAR(std::abs(at(y, 24000)), 0.03124, 5e-5);
    // Phase advance per output sample gives the tone's frequency.
    const double hz = std::arg(at(y, 24001) * std::conj(at(y, 24000))) * 48000.0 / (2.0 * std::numbers::pi);
    // The tone turns by 2 pi * 1000 / 48000 = pi / 24 per output, far inside the range of arg, so
    // the angle cannot wrap.
    EXPECT_NEAR(hz, 1000.0, 1.0);
}

TEST(PfbResampler, EqualRatesScaleEverySampleFromTheFirst) {
    const auto x = test_signal(2000, 6000.0, 300.0);
    const PfbResampler r = make_default(6000.0, 6000.0);
    cv::Mat y;
    ASSERT_EQ(r.resample(y, to_mat(x), 0.0, kNaN, kNaN), 0);
    ASSERT_EQ(y.cols, 2000);
    for (int i = 0; i < y.cols; ++i) {
        // At equal rates each output falls on filter 0, whose taps are zero except at the centre.
        // What remains is the input sample times the normalised centre tap, slightly under 1 / 32,
        // even at the edges of the input.
        const std::complex<double> want = 0.0312382 * std::complex<double>(x[i].real(), x[i].imag());
        ASSERT_LT(std::abs(at(y, i) - want), 2e-6) << "sample " << i;
    }
}

TEST(PfbResampler, ConstantInputGivesConstantOverN) {
    const std::vector<std::complex<float>> x(4000, {0.8f, -0.4f});
    const PfbResampler r = make_default(4000.0, 10000.0);
    cv::Mat y;
    ASSERT_EQ(r.resample(y, to_mat(x), 0.0, kNaN, kNaN), 0);
    // Leaving out 1000 outputs, or 400 input samples, at each end avoids clipped windows. The
    // filter position repeats every 5 outputs here (5 * 12.8 = 64), and steps of 97 visit all five
    // positions.
    for (int i = 1000; i < 9000; i += 97) {
        EXPECT_NEAR(at(y, i).real(), 0.8 / 32.0, 1e-4) << i;
        EXPECT_NEAR(at(y, i).imag(), -0.4 / 32.0, 1e-4) << i;
    }
}

TEST(PfbResampler, RefusalsLeaveTheOutputUntouched) {
    test::register_test_loggers();
    struct Case {
        std::string name;
        double fin, fout;
        std::uint64_t filters;
        double t0, ts, te;
        int input_type;
        int input_rows;
    };
    const std::vector<Case> cases = {
        {"input rate 0", 0.0, 48000.0, 32, 0.0, kNaN, kNaN, CV_32FC2, 1},
        {"input rate negative", -5.0, 48000.0, 32, 0.0, kNaN, kNaN, CV_32FC2, 1},
        {"input rate NaN", kNaN, 48000.0, 32, 0.0, kNaN, kNaN, CV_32FC2, 1},
        {"input rate infinite", kInf, 48000.0, 32, 0.0, kNaN, kNaN, CV_32FC2, 1},
        {"output rate 0", 6000.0, 0.0, 32, 0.0, kNaN, kNaN, CV_32FC2, 1},
        {"output rate NaN", 6000.0, kNaN, 32, 0.0, kNaN, kNaN, CV_32FC2, 1},
        {"filter count 0", 6000.0, 48000.0, 0, 0.0, kNaN, kNaN, CV_32FC2, 1},
        {"start equals end", 6000.0, 48000.0, 32, 0.0, 0.5, 0.5, CV_32FC2, 1},
        {"start after end", 6000.0, 48000.0, 32, 0.0, 0.6, 0.5, CV_32FC2, 1},
        {"span below one output", 6000.0, 48000.0, 32, 0.0, 0.5, 0.50001, CV_32FC2, 1},
        {"infinite end", 6000.0, 48000.0, 32, 0.0, 0.0, kInf, CV_32FC2, 1},
        {"infinite start", 6000.0, 48000.0, 32, 0.0, -kInf, 1.0, CV_32FC2, 1},
        {"t0 NaN", 6000.0, 48000.0, 32, kNaN, kNaN, kNaN, CV_32FC2, 1},
        {"span too long for one row", 6000.0, 48000.0, 32, 0.0, 0.0, 1e6, CV_32FC2, 1},
        {"real input", 6000.0, 48000.0, 32, 0.0, kNaN, kNaN, CV_32FC1, 1},
        {"two rows of input", 6000.0, 48000.0, 32, 0.0, kNaN, kNaN, CV_32FC2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction has to succeed even with unusable rates or no filters, because the refusal
        // is reported by resample.
        const PfbResampler r(c.fin, c.fout, 0, c.filters, 0.5, 2, 90.0, 0.05);
        const cv::Mat input(c.input_rows, 600, c.input_type, cv::Scalar::all(0.5));
        cv::Mat output(1, 3, CV_32FC2, cv::Scalar(7.0, 7.0));
        // An unchanged data pointer shows that the output was not reallocated, which the value
        // check alone would miss.
        const uchar* before = output.data;
        EXPECT_EQ(r.resample(output, input, c.t0, c.ts, c.te), 1);
        EXPECT_EQ(output.data, before);
        EXPECT_EQ(output.cols, 3);
        EXPECT_EQ(output.at<cv::Vec2f>(0, 2), cv::Vec2f(7.0f, 7.0f));
    }
}

TEST(PfbResampler, EmptyInputWithAnExplicitSpanGivesZeros) {
    const PfbResampler r = make_default(6000.0, 8000.0);
    cv::Mat y;
    ASSERT_EQ(r.resample(y, cv::Mat(), 0.0, 0.0, 0.5), 0);
    ASSERT_EQ(y.cols, 4000);
    // countNonZero takes one channel, so the complex row is first viewed as twice as many floats.
    EXPECT_EQ(cv::countNonZero(y.reshape(1)), 0);
    cv::Mat untouched(1, 2, CV_32FC2, cv::Scalar(1.0, 1.0));
    // Without an explicit span the end falls on t0 + 0 samples, which gives no outputs and is
    // refused like any other empty span.
    EXPECT_EQ(r.resample(untouched, cv::Mat(), 0.0, kNaN, kNaN), 1);
}

}  // namespace
}  // namespace telmora
