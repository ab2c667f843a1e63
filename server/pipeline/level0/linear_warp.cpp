#include "server/pipeline/level0/linear_warp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#define TELMORA_LINEAR_WARP_AVX2 1
#endif

#include "common/affine_inverse.h"

namespace telmora {

namespace {

// OpenCV's fixed-point layout of a warp: positions in 1/1024 pixel, rounded to 1/32 pixel,
// the fraction selecting one of 32 x 32 weight sets.
constexpr int kTabBits = 5;
constexpr int kTabSize = 1 << kTabBits;
constexpr int kPositionBits = 10;
constexpr int kPositionScale = 1 << kPositionBits;
constexpr int kRoundDelta = kPositionScale / kTabSize / 2;
constexpr int kCoefBits = 15;

int round_to_int(double v) {
    if (!(v > static_cast<double>(INT_MIN) && v < static_cast<double>(INT_MAX))) return INT_MIN;
    return static_cast<int>(std::lrint(v));
}

int to_short(int v) { return std::clamp(v, static_cast<int>(SHRT_MIN), static_cast<int>(SHRT_MAX)); }

// Linear weights of a 1/32 step: (1 - k/32, k/32), exact in float. OpenCV's weight set
// (fy, fx) holds the products of a row pair and a column pair, also exact, so a product
// formed here equals the table's entry.
const std::array<std::array<float, 2>, kTabSize>& line_weights() {
    static const std::array<std::array<float, 2>, kTabSize> line = [] {
        std::array<std::array<float, 2>, kTabSize> l{};
        for (int k = 0; k < kTabSize; ++k) {
            const float x = static_cast<float>(k) * (1.f / kTabSize);
            l[k] = {1.f - x, x};
        }
        return l;
    }();
    return line;
}

#if TELMORA_LINEAR_WARP_AVX2
bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// FloatPixels::add_run's sums eight elements at a time, in the same order and without fused
// multiply-adds (the target leaves them out), so every sum is the scalar one. Returns how
// many elements it did.
__attribute__((target("avx2"))) int add_run_float_avx2(float* out, const float* s0, const float* s1, int n,
                                                       int next, const std::array<float, 4>& w) {
    const __m256 w0 = _mm256_set1_ps(w[0]);
    const __m256 w1 = _mm256_set1_ps(w[1]);
    const __m256 w2 = _mm256_set1_ps(w[2]);
    const __m256 w3 = _mm256_set1_ps(w[3]);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(s0 + x), w0);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(s0 + x + next), w1));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(s1 + x), w2));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(s1 + x + next), w3));
        _mm256_storeu_ps(out + x, _mm256_add_ps(_mm256_loadu_ps(out + x), sum));
    }
    return x;
}

// Eight bytes widened to 32-bit integers.
__attribute__((target("avx2"))) inline __m256i widen8(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// BytePixels::add_run's sums eight pixels at a time in 32-bit integers: exact, as the scalar
// ones are. Returns how many pixels it did.
__attribute__((target("avx2"))) int add_run_byte_avx2(std::uint8_t* out, const std::uint8_t* s0,
                                                      const std::uint8_t* s1, int n, int next,
                                                      const std::array<int, 4>& w) {
    const __m256i w0 = _mm256_set1_epi32(w[0]);
    const __m256i w1 = _mm256_set1_epi32(w[1]);
    const __m256i w2 = _mm256_set1_epi32(w[2]);
    const __m256i w3 = _mm256_set1_epi32(w[3]);
    const __m256i half = _mm256_set1_epi32(1 << (kCoefBits - 1));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi32(255);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i sum = _mm256_mullo_epi32(widen8(s0 + x), w0);
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(widen8(s0 + x + next), w1));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(widen8(s1 + x), w2));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(widen8(s1 + x + next), w3));
        const __m256i value =
            _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, half), kCoefBits), zero), top);
        // At most 510 before the clamp at 255: no wrap.
        const __m256i total = _mm256_min_epi32(_mm256_add_epi32(widen8(out + x), value), top);
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
    return x;
}
#endif

struct FloatPixels {
    using Value = float;
    using Weights = std::array<float, 4>;
    static Weights weights(const std::array<float, 2>& wy, const std::array<float, 2>& wx, int, int) {
        return {wy[0] * wx[0], wy[0] * wx[1], wy[1] * wx[0], wy[1] * wx[1]};
    }
    static float blend(float v0, float v1, float v2, float v3, const Weights& w) {
        return v0 * w[0] + v1 * w[1] + v2 * w[2] + v3 * w[3];
    }
    static void add(float& target, float value) { target = target + value; }
    // Adds the blend of the neighbours of `n` consecutive source elements sharing `w` to `n`
    // consecutive targets, each element's right neighbour `next` elements on (the channel
    // count): the scalar sums, several elements at a time, in the same order.
    static void add_run(float* out, const float* s0, const float* s1, int n, int next, const Weights& w) {
        int x = 0;
#if TELMORA_LINEAR_WARP_AVX2
        if (cpu_has_avx2()) x = add_run_float_avx2(out, s0, s1, n, next, w);
#endif
#if CV_SIMD128
        const cv::v_float32x4 w0 = cv::v_setall_f32(w[0]);
        const cv::v_float32x4 w1 = cv::v_setall_f32(w[1]);
        const cv::v_float32x4 w2 = cv::v_setall_f32(w[2]);
        const cv::v_float32x4 w3 = cv::v_setall_f32(w[3]);
        for (; x + 4 <= n; x += 4) {
            cv::v_float32x4 sum = cv::v_load(s0 + x) * w0;
            sum = sum + cv::v_load(s0 + x + next) * w1;
            sum = sum + cv::v_load(s1 + x) * w2;
            sum = sum + cv::v_load(s1 + x + next) * w3;
            cv::v_store(out + x, cv::v_load(out + x) + sum);
        }
#endif
        for (; x < n; ++x) add(out[x], blend(s0[x], s0[x + next], s1[x], s1[x + next], w));
    }
};

struct BytePixels {
    using Value = std::uint8_t;
    using Weights = std::array<int, 4>;
    // Q15: (32 - f) and f per axis, times 32. The set without any shift holds 32768, which
    // OpenCV's 16-bit table stores as 32767 plus one unit at the opposite corner: the same
    // 8-bit result for every input.
    static Weights weights(const std::array<float, 2>&, const std::array<float, 2>&, int fy, int fx) {
        const int y0 = kTabSize - fy;
        const int x0 = kTabSize - fx;
        constexpr int unit = (1 << kCoefBits) / (kTabSize * kTabSize);
        return {y0 * x0 * unit, y0 * fx * unit, fy * x0 * unit, fy * fx * unit};
    }
    static int blend(int v0, int v1, int v2, int v3, const Weights& w) {
        const int sum = v0 * w[0] + v1 * w[1] + v2 * w[2] + v3 * w[3];
        return std::clamp((sum + (1 << (kCoefBits - 1))) >> kCoefBits, 0, 255);
    }
    static void add(std::uint8_t& target, int value) {
        target = static_cast<std::uint8_t>(std::min(255, static_cast<int>(target) + value));
    }
    // As FloatPixels::add_run, in 32-bit integers: the scalar sums exactly.
    static void add_run(std::uint8_t* out, const std::uint8_t* s0, const std::uint8_t* s1, int n, int next,
                        const Weights& w) {
        int x = 0;
#if TELMORA_LINEAR_WARP_AVX2
        if (cpu_has_avx2()) x = add_run_byte_avx2(out, s0, s1, n, next, w);
#endif
#if CV_SIMD128
        const cv::v_int32x4 w0 = cv::v_setall_s32(w[0]);
        const cv::v_int32x4 w1 = cv::v_setall_s32(w[1]);
        const cv::v_int32x4 w2 = cv::v_setall_s32(w[2]);
        const cv::v_int32x4 w3 = cv::v_setall_s32(w[3]);
        const cv::v_int32x4 half = cv::v_setall_s32(1 << (kCoefBits - 1));
        const cv::v_int32x4 zero = cv::v_setzero_s32();
        const cv::v_int32x4 top = cv::v_setall_s32(255);
        // Eight pixels: each neighbour widened to two vectors of four 32-bit values.
        const auto widen = [](const std::uint8_t* p, cv::v_int32x4& lo, cv::v_int32x4& hi) {
            cv::v_uint32x4 a;
            cv::v_uint32x4 b;
            cv::v_expand(cv::v_load_expand(p), a, b);
            lo = cv::v_reinterpret_as_s32(a);
            hi = cv::v_reinterpret_as_s32(b);
        };
        const auto blend4 = [&](const cv::v_int32x4& a, const cv::v_int32x4& b, const cv::v_int32x4& c,
                                const cv::v_int32x4& d) {
            const cv::v_int32x4 sum = a * w0 + b * w1 + c * w2 + d * w3;
            return cv::v_min(cv::v_max((sum + half) >> kCoefBits, zero), top);
        };
        for (; x + 8 <= n; x += 8) {
            cv::v_int32x4 a0, a1, b0, b1, c0, c1, d0, d1;
            widen(s0 + x, a0, a1);
            widen(s0 + x + next, b0, b1);
            widen(s1 + x, c0, c1);
            widen(s1 + x + next, d0, d1);
            const cv::v_uint16x8 value = cv::v_pack_u(blend4(a0, b0, c0, d0), blend4(a1, b1, c1, d1));
            const cv::v_uint16x8 sum = cv::v_load_expand(out + x) + value;  // at most 510: no wrap
            cv::v_pack_store(out + x, sum);  // saturates at 255
        }
#endif
        for (; x < n; ++x) add(out[x], blend(s0[x], s0[x + next], s1[x], s1[x + next], w));
    }
};

template <typename Pixels>
void warp_add(const cv::Mat& source, const std::array<double, 6>& m, cv::Mat& accumulator) {
    using T = typename Pixels::Value;
    const auto& line = line_weights();
    const int channels = source.channels();
    const int width = source.cols;
    const int height = source.rows;
    const auto step = static_cast<std::ptrdiff_t>(source.step / sizeof(T));
    const T* origin = source.ptr<T>(0);
    const auto width1 = static_cast<unsigned>(std::max(width - 1, 0));
    const auto height1 = static_cast<unsigned>(std::max(height - 1, 0));

    const int cols = accumulator.cols;
    const auto columnCount = static_cast<std::size_t>(cols);
    // Scratch kept per thread: a tile takes a batch in thousands of small calls.
    thread_local std::vector<int> adelta;
    thread_local std::vector<int> bdelta;
    adelta.resize(columnCount);
    bdelta.resize(columnCount);
    // A unit scale and no shear, the usual placement, give these products exactly.
    const bool unitScale = m[0] == 1.0;
    const bool noShear = m[3] == 0.0;
    for (int x = 0; x < cols; ++x) {
        adelta[x] = unitScale ? x * kPositionScale : round_to_int(m[0] * x * kPositionScale);
        bdelta[x] = noShear ? 0 : round_to_int(m[3] * x * kPositionScale);
    }

    // One output pixel from its fixed-point source position.
    const auto pixel = [&](T* out, int px, int py) {
        const int sx = to_short(px >> kTabBits);
        const int sy = to_short(py >> kTabBits);
        const int fx = px & (kTabSize - 1);
        const int fy = py & (kTabSize - 1);
        const auto w = Pixels::weights(line[fy], line[fx], fy, fx);
        if (static_cast<unsigned>(sx) < width1 && static_cast<unsigned>(sy) < height1) {
            const T* s = origin + sy * step + static_cast<std::ptrdiff_t>(sx) * channels;
            for (int k = 0; k < channels; ++k) {
                Pixels::add(out[k], Pixels::blend(s[k], s[k + channels], s[step + k], s[step + k + channels], w));
            }
            return;
        }
        // Outside the source the constant border 0 takes the missing neighbours.
        if (sx >= width || sx + 1 < 0 || sy >= height || sy + 1 < 0) return;  // adds 0
        const bool x0In = sx >= 0;
        const bool x1In = sx + 1 < width;
        const bool y0In = sy >= 0;
        const bool y1In = sy + 1 < height;
        for (int k = 0; k < channels; ++k) {
            const auto at = [&](bool in, int xx, int yy) -> T {
                return in ? origin[yy * step + static_cast<std::ptrdiff_t>(xx) * channels + k] : T(0);
            };
            Pixels::add(out[k], Pixels::blend(at(x0In && y0In, sx, sy), at(x1In && y0In, sx + 1, sy),
                                              at(x0In && y1In, sx, sy + 1), at(x1In && y1In, sx + 1, sy + 1), w));
        }
    };

    const bool rowsOnly = noShear || std::all_of(bdelta.begin(), bdelta.end(), [](int d) { return d == 0; });
    // Without a vertical term per column, a row takes one source row pair and one vertical
    // weight pair; the columns' positions repeat from row to row while the row start does.
    thread_local std::vector<int> columnX;
    thread_local std::vector<int> columnOffset;
    thread_local std::vector<std::uint8_t> columnFraction;
    thread_local std::vector<std::uint8_t> columnInside;
    columnX.resize(columnCount);
    columnOffset.resize(columnCount);
    columnFraction.resize(columnCount);
    columnInside.resize(columnCount);
    // Stretches of inside columns whose sources are consecutive and share a fraction (every
    // column when the tile and the batch have the same column width).
    struct Run {
        int first;
        int count;
    };
    thread_local std::vector<Run> runs;
    runs.clear();
    thread_local std::vector<T> zeroRow;  // only ever read: stays zero
    const auto rowElements = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    if (zeroRow.size() < rowElements) zeroRow.resize(rowElements, T(0));
    int columnsFor = INT_MIN;
    bool haveColumns = false;

    for (int y = 0; y < accumulator.rows; ++y) {
        const int x0 = round_to_int((m[1] * y + m[2]) * kPositionScale) + kRoundDelta;
        const int y0 = round_to_int((m[4] * y + m[5]) * kPositionScale) + kRoundDelta;
        T* out = accumulator.ptr<T>(y);
        if (!rowsOnly) {
            for (int x = 0; x < cols; ++x) {
                pixel(out + static_cast<std::ptrdiff_t>(x) * channels, (x0 + adelta[x]) >> (kPositionBits - kTabBits),
                      (y0 + bdelta[x]) >> (kPositionBits - kTabBits));
            }
            continue;
        }
        const int py = y0 >> (kPositionBits - kTabBits);
        const int sy = to_short(py >> kTabBits);
        // A row wholly outside the source adds 0 everywhere: nothing to do, as sums never
        // hold -0 (x + 0 is x) and 8-bit sums stay put.
        if (sy >= height || sy + 1 < 0) continue;
        if (!haveColumns || columnsFor != x0) {
            for (int x = 0; x < cols; ++x) {
                const int px = (x0 + adelta[x]) >> (kPositionBits - kTabBits);
                const int sx = to_short(px >> kTabBits);
                columnX[x] = px;
                columnOffset[x] = sx * channels;
                columnFraction[x] = static_cast<std::uint8_t>(px & (kTabSize - 1));
                columnInside[x] = static_cast<unsigned>(sx) < width1 ? 1 : 0;
            }
            runs.clear();
            for (int x = 0; x < cols; ++x) {
                if (!columnInside[x]) continue;
                const bool extends = !runs.empty() && runs.back().first + runs.back().count == x &&
                                     columnFraction[x] == columnFraction[x - 1] &&
                                     columnOffset[x] == columnOffset[x - 1] + channels;
                if (extends) {
                    ++runs.back().count;
                } else {
                    runs.push_back({x, 1});
                }
            }
            columnsFor = x0;
            haveColumns = true;
        }
        const int fy = py & (kTabSize - 1);
        // A row pair with one row outside the source (the batch's first or last row) blends
        // the border's zeros in its place, as the single pixels do.
        const T* s0 = sy >= 0 ? origin + sy * step : zeroRow.data();
        const T* s1 = sy + 1 < height ? origin + (sy + 1) * step : zeroRow.data();
        int x = 0;
        for (const Run& run : runs) {
            for (; x < run.first; ++x) {  // outside the source
                pixel(out + static_cast<std::ptrdiff_t>(x) * channels, columnX[x], py);
            }
            const int fx = columnFraction[x];
            const int c = columnOffset[x];
            Pixels::add_run(out + static_cast<std::ptrdiff_t>(x) * channels, s0 + c, s1 + c, run.count * channels,
                            channels, Pixels::weights(line[fy], line[fx], fy, fx));
            x += run.count;
        }
        for (; x < cols; ++x) pixel(out + static_cast<std::ptrdiff_t>(x) * channels, columnX[x], py);
    }
}

}  // namespace

bool linear_warp_supported(const cv::Mat& source, const cv::Mat& transform) {
    if (transform.rows != 2 || transform.cols != 3 || transform.type() != CV_64FC1) return false;
    if (transform.at<double>(0, 1) != 0.0 || transform.at<double>(1, 0) != 0.0) return false;
    const int depth = source.depth();
    return (depth == CV_32F || depth == CV_8U) && source.channels() <= 4;
}

void warp_linear_add(const cv::Mat& source, const cv::Mat& transform, cv::Mat& accumulator) {
    if (!linear_warp_supported(source, transform) || accumulator.type() != source.type()) {
        throw std::runtime_error("warp_linear_add: unsupported image type or transform");
    }
    if (source.empty() || accumulator.empty()) return;
    const std::array<double, 6> inverse = warp_inverse_map(transform);
    if (source.depth() == CV_32F) {
        warp_add<FloatPixels>(source, inverse, accumulator);
    } else {
        warp_add<BytePixels>(source, inverse, accumulator);
    }
}

}  // namespace telmora
