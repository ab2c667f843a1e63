#include "server/pipeline/pyramid/decibel_quantiser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TELMORA_DECIBEL_QUANTISER_AVX2 1
#endif

#include "common/constants.h"

namespace telmora {

namespace {

// Error bounds, in natural-log units, as c * |ln v| + d:
// - OpenCV's float logarithm: measured over every positive normal float at most
//   2^-23 |ln v| + 2^-24; allowed for eight times that.
constexpr double kLogErrorPerLn = 0x1p-20;
constexpr double kLogErrorConst = 0x1p-21;
// - the fast logarithm below: its polynomial is at most 2.6e-7 off, and the float
//   arithmetic adds about 2^-24 |ln v| (the tests hold it to a quarter of these bounds).
constexpr double kFastErrorPerLn = 0x1p-21;
constexpr double kFastErrorConst = 0x1p-19;
// Float rounding of scale, offset, product and sum, in OpenCV's conversion and in the fast
// path, as a share of |alpha ln v| + |offset|.
constexpr double kRoundingShare = 12.0 * 0x1p-24;
// Largest |ln v| of a positive normal float.
constexpr double kMaxLn = 89.0;

bool cpu_has_avx512() {
#if TELMORA_DECIBEL_QUANTISER_AVX2
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

bool cpu_has_avx2_fma() {
#if TELMORA_DECIBEL_QUANTISER_AVX2
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

struct Pending {
    std::vector<float> values;
    std::vector<std::uint8_t*> pixels;
    void add(float value, std::uint8_t* pixel) {
        values.push_back(value);
        pixels.push_back(pixel);
    }
};

#if TELMORA_DECIBEL_QUANTISER_AVX2
struct FastConstants {
    float alpha;
    float offset;
    float threshold;
};

// ln v = e ln 2 + ln(1 + t) for v = 2^e (1 + t), t in [0, 1), with ln(1 + t) by a polynomial
// of degree 7 (Chebyshev nodes; at most 2.6e-7 off), highest power first, evaluated by
// Horner's rule in fused multiply-adds. Meaningful for positive normal v.
constexpr std::array<float, 8> kLn1p = {1.000928972e-02f, -5.243753642e-02f, 1.308334321e-01f, -2.231658697e-01f,
                                        3.272257149e-01f, -4.992850423e-01f, 9.999670982e-01f, 2.554673131e-07f};
constexpr float kLn2 = 0.693147180559945f;

__attribute__((target("avx2,fma"))) inline __m256 fast_log8(__m256i bits) {
    const __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127));
    const __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f800000)));
    const __m256 t = _mm256_sub_ps(m, _mm256_set1_ps(1.0f));
    __m256 p = _mm256_set1_ps(kLn1p[0]);
    for (std::size_t c = 1; c < kLn1p.size(); ++c) p = _mm256_fmadd_ps(t, p, _mm256_set1_ps(kLn1p[c]));
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(e), _mm256_set1_ps(kLn2), p);
}

// Pixels of n values; every value the fast logarithm cannot decide goes to `pending`.
__attribute__((target("avx2,fma"))) void fast_pixels(const float* in, std::uint8_t* out, int n,
                                                     const FastConstants& k, Pending& pending) {
    const __m256i minNormal = _mm256_set1_epi32(0x00800000);
    const __m256i positiveInfinity = _mm256_set1_epi32(0x7f800000);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 alpha = _mm256_set1_ps(k.alpha);
    const __m256 offset = _mm256_set1_ps(k.offset);
    const __m256 threshold = _mm256_set1_ps(k.threshold);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 below = _mm256_set1_ps(-1.0f);
    const __m256 above = _mm256_set1_ps(256.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // Not positive (zero, negative: the sign bit makes them below 1 as signed numbers) or NaN:
        // pixel 0, like every value that is not above 0. The rest that is no normal number
        // (subnormal, infinite) takes the exact path.
        const __m256i zero =
            _mm256_or_si256(_mm256_cmpgt_epi32(one, bits), _mm256_cmpgt_epi32(bits, positiveInfinity));
        const __m256i special = _mm256_andnot_si256(
            zero, _mm256_or_si256(_mm256_cmpgt_epi32(minNormal, bits), _mm256_cmpeq_epi32(bits, positiveInfinity)));
        const __m256 ln = fast_log8(bits);
        // Values beyond -1 or 256 clamp alike: held there, they are decided like any other.
        const __m256 y = _mm256_blendv_ps(_mm256_min_ps(_mm256_max_ps(_mm256_fmadd_ps(ln, alpha, offset), below), above),
                                          below, _mm256_castsi256_ps(zero));
        const __m256i rounded = _mm256_cvtps_epi32(y);  // to nearest, ties to even
        const __m256 distance = _mm256_and_ps(_mm256_sub_ps(y, _mm256_cvtepi32_ps(rounded)), absMask);
        // Undecided: within the margin of a rounding boundary, or a special value.
        const __m256 undecided = _mm256_or_ps(
            _mm256_castsi256_ps(special),
            _mm256_andnot_ps(_mm256_castsi256_ps(zero), _mm256_cmp_ps(distance, threshold, _CMP_NLT_UQ)));
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
        int left = _mm256_movemask_ps(undecided);
        while (left != 0) {
            const int lane = __builtin_ctz(left);
            pending.add(in[i + lane], out + i + lane);
            left &= left - 1;
        }
    }
    for (; i < n; ++i) pending.add(in[i], out + i);
}

// GCC 12's AVX-512 intrinsics start from registers left undefined on purpose, and then warn
// that they may be used uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// fast_log8 in sixteen lanes: the same operations in the same order, so the same values.
__attribute__((target("avx512f,fma"))) inline __m512 fast_log16(__m512i bits) {
    const __m512i e = _mm512_sub_epi32(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(127));
    const __m512 m = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007fffff)), _mm512_set1_epi32(0x3f800000)));
    const __m512 t = _mm512_sub_ps(m, _mm512_set1_ps(1.0f));
    __m512 p = _mm512_set1_ps(kLn1p[0]);
    for (std::size_t c = 1; c < kLn1p.size(); ++c) p = _mm512_fmadd_ps(t, p, _mm512_set1_ps(kLn1p[c]));
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(e), _mm512_set1_ps(kLn2), p);
}

// fast_pixels in sixteen lanes, on processors with AVX-512: each lane takes the same
// operations in the same order, so the pixels and the undecided values are the same.
__attribute__((target("avx512f,fma"))) void fast_pixels16(const float* in, std::uint8_t* out, int n,
                                                          const FastConstants& k, Pending& pending) {
    const __m512i minNormal = _mm512_set1_epi32(0x00800000);
    const __m512i positiveInfinity = _mm512_set1_epi32(0x7f800000);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512 alpha = _mm512_set1_ps(k.alpha);
    const __m512 offset = _mm512_set1_ps(k.offset);
    const __m512 threshold = _mm512_set1_ps(k.threshold);
    const __m512 below = _mm512_set1_ps(-1.0f);
    const __m512 above = _mm512_set1_ps(256.0f);
    const __m512i zeroInt = _mm512_setzero_si512();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i bits = _mm512_loadu_si512(in + i);
        const __mmask16 zero = _mm512_cmpgt_epi32_mask(one, bits) | _mm512_cmpgt_epi32_mask(bits, positiveInfinity);
        const __mmask16 special = static_cast<__mmask16>(
            ~zero & (_mm512_cmpgt_epi32_mask(minNormal, bits) | _mm512_cmpeq_epi32_mask(bits, positiveInfinity)));
        const __m512 ln = fast_log16(bits);
        const __m512 y = _mm512_mask_blend_ps(
            zero, _mm512_min_ps(_mm512_max_ps(_mm512_fmadd_ps(ln, alpha, offset), below), above), below);
        const __m512i rounded = _mm512_cvtps_epi32(y);  // to nearest, ties to even
        const __m512 distance = _mm512_abs_ps(_mm512_sub_ps(y, _mm512_cvtepi32_ps(rounded)));
        const __mmask16 undecided = static_cast<__mmask16>(
            special | (~zero & _mm512_cmp_ps_mask(distance, threshold, _CMP_NLT_UQ)));
        // -1 and 256 saturate to 0 and 255 as the narrowing with signed and then unsigned saturation does.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm512_cvtusepi32_epi8(_mm512_max_epi32(rounded, zeroInt)));
        unsigned left = undecided;
        while (left != 0) {
            const int lane = __builtin_ctz(left);
            pending.add(in[i + lane], out + i + lane);
            left &= left - 1;
        }
    }
    if (i < n) fast_pixels(in + i, out + i, n - i, k, pending);
}

#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) void fast_log_values(const float* in, float* out, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, fast_log8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i))));
    }
    if (i < n) {
        alignas(32) float tail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        std::copy(in + i, in + n, tail);
        alignas(32) float logs[8];
        _mm256_store_ps(logs, fast_log8(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail))));
        std::copy(logs, logs + (n - i), out + i);
    }
}
#endif

}  // namespace

void check_quantisation(double scale, double offset) {
    if (!std::isfinite(scale) || !(scale > 0.0) || !std::isfinite(offset)) {
        throw std::runtime_error(
            fmt::format("Tile quantisation scale {} offset {} cannot map pixels to decibels", scale, offset));
    }
}

bool DecibelQuantiser::fastLog(const float* in, float* out, int n) {
    if (!cpu_has_avx2_fma()) return false;
#if TELMORA_DECIBEL_QUANTISER_AVX2
    fast_log_values(in, out, n);
#endif
    return true;
}

DecibelQuantiser::DecibelQuantiser(double scale, double offset, FastLanes lanes)
    : alpha_(static_cast<double>(kDecibelFactor) * scale), offset_(offset) {
    check_quantisation(scale, offset);
    const double a = std::fabs(alpha_);
    const double b = std::fabs(offset_);
    // How far the fast and OpenCV's unrounded pixel values may lie apart, per |ln v| and
    // fixed: twice the sum of both logarithms' errors and both roundings.
    const double perLn = 2.0 * (a * (kLogErrorPerLn + kFastErrorPerLn) + kRoundingShare * a);
    const double constant = 2.0 * (a * (kLogErrorConst + kFastErrorConst) + kRoundingShare * b);
    // A value decided on its rounding lies within the pixel range, so its |ln v| lies within
    // that of -1 and 256 (with room for the fast logarithm's error). One clamped to -1 or 256
    // may have any logarithm, but its margin grows by perLn / alpha (far below 1) for each
    // unit it lies beyond: it stays clear of -0.5 and 255.5 by more than one at the edge does.
    const double lnInRange =
        std::max(std::fabs((-1.0 - offset_) / alpha_), std::fabs((256.0 - offset_) / alpha_)) + 1.0;
    threshold_ = static_cast<float>(0.5 - (perLn * lnInRange + constant));
    // Every unrounded pixel value stays far inside the floats' integer range, where they still
    // resolve fractions finely; beyond it all values take the exact path.
    fast_ = cpu_has_avx2_fma() && std::isfinite(alpha_) && a * kMaxLn + b < 0x1p20 && threshold_ > 0.0f;
    sixteenLanes_ = fast_ && lanes == FastLanes::Widest && cpu_has_avx512();
}

void DecibelQuantiser::quantise(const cv::Mat& linear, cv::Mat& pixels) const {
    if (linear.type() != CV_32FC1 || pixels.type() != CV_8UC1 || linear.size() != pixels.size()) {
        throw std::runtime_error("Quantising needs a float plane and an 8-bit plane of its size");
    }
    if (!fast_) {
        quantiseExact(linear, pixels);
        return;
    }
#if TELMORA_DECIBEL_QUANTISER_AVX2
    thread_local Pending pending;
    pending.values.clear();
    pending.pixels.clear();
    const FastConstants k{static_cast<float>(alpha_), static_cast<float>(offset_), threshold_};
    for (int r = 0; r < linear.rows; ++r) {
        if (sixteenLanes_) {
            fast_pixels16(linear.ptr<float>(r), pixels.ptr<std::uint8_t>(r), linear.cols, k, pending);
        } else {
            fast_pixels(linear.ptr<float>(r), pixels.ptr<std::uint8_t>(r), linear.cols, k, pending);
        }
    }
    const std::size_t count = pending.values.size();
    for (std::size_t at = 0; at < count; at += 4096) {
        const int part = static_cast<int>(std::min<std::size_t>(count - at, 4096));
        exactValues(pending.values.data() + at, pending.pixels.data() + at, part);
    }
#endif
}

void DecibelQuantiser::exactValues(const float* in, std::uint8_t* const* out, int count) const {
    // OpenCV's vector loops take a run of at least a few vectors whole: each value then gets the
    // same arithmetic as inside a plane, wherever it stands in the run. Padding keeps short runs long.
    constexpr int kMinRun = 64;
    const int length = std::max(count, kMinRun);
    thread_local cv::Mat values;
    thread_local cv::Mat logarithm;
    thread_local cv::Mat bytes;
    values.create(1, length, CV_32FC1);
    float* v = values.ptr<float>(0);
    std::copy_n(in, count, v);
    std::fill(v + count, v + length, 1.0f);
    cv::log(values, logarithm);
    logarithm.convertTo(bytes, CV_8UC1, alpha_, offset_);
    const std::uint8_t* b = bytes.ptr<std::uint8_t>(0);
    for (int j = 0; j < count; ++j) *out[j] = in[j] > 0.0f ? b[j] : 0;
}

void DecibelQuantiser::quantiseExact(const cv::Mat& linear, cv::Mat& pixels) const {
    thread_local cv::Mat logarithm;
    cv::log(linear, logarithm);
    logarithm.convertTo(pixels, CV_8UC1, alpha_, offset_);
    for (int r = 0; r < linear.rows; ++r) {
        const float* in = linear.ptr<float>(r);
        std::uint8_t* pixel = pixels.ptr<std::uint8_t>(r);
        for (int c = 0; c < linear.cols; ++c) {
            if (!(in[c] > 0.0f)) pixel[c] = 0;
        }
    }
}

}  // namespace telmora
