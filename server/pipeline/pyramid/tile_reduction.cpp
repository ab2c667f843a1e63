#include "server/pipeline/pyramid/tile_reduction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/constants.h"
#include "server/pipeline/pyramid/decibel_quantiser.h"

namespace telmora {

namespace {

// Row pointers of one half of the stacked children, null for an absent child.
struct ChildRows {
    const float* mean = nullptr;
    const float* peak = nullptr;
    const std::uint8_t* mask = nullptr;
};

ChildRows child_rows(const InflatedTMS* child, int row) {
    if (child == nullptr) return {};
    return {child->mean.ptr<float>(row), child->peak.ptr<float>(row), child->mask.ptr<std::uint8_t>(row)};
}

void check_planes(const InflatedTMS& tile, cv::Size size) {
    if (tile.mean.type() != CV_32FC1 || tile.peak.type() != CV_32FC1 || tile.mask.type() != CV_8UC1 ||
        tile.mean.size() != size || tile.peak.size() != size || tile.mask.size() != size) {
        throw std::runtime_error("tile sizes are different!");
    }
}

// Pairwise combination of two runs of children pixels into n parent pixels: mean of the
// means, larger of the peaks, rounded-up average of the masks. Every child pixel is read
// as given; absent children are handled by the callers with zero runs.
void combine_pair(const float* meanA, const float* meanB, const float* peakA, const float* peakB,
                  const std::uint8_t* maskA, const std::uint8_t* maskB, float* mean, float* peak,
                  std::uint8_t* mask, int n) {
    int c = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; c + 4 <= n; c += 4) {
        _mm_storeu_ps(mean + c, _mm_mul_ps(half, _mm_add_ps(_mm_loadu_ps(meanA + c), _mm_loadu_ps(meanB + c))));
        // std::max(a, b) keeps a unless a < b: _mm_max_ps(b, a) gives a unless b > a.
        _mm_storeu_ps(peak + c, _mm_max_ps(_mm_loadu_ps(peakB + c), _mm_loadu_ps(peakA + c)));
    }
    int m = 0;
    for (; m + 16 <= n; m += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(maskA + m));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(maskB + m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + m), _mm_avg_epu8(a, b));
    }
#else
    int m = 0;
#endif
    for (; c < n; ++c) {
        mean[c] = 0.5f * (meanA[c] + meanB[c]);
        peak[c] = std::max(peakA[c], peakB[c]);
    }
    for (; m < n; ++m) mask[m] = static_cast<std::uint8_t>((maskA[m] + maskB[m] + 1) / 2);
}

// The same over the adjacent pairs of one run of 2n children pixels.
void combine_adjacent(const float* meanIn, const float* peakIn, const std::uint8_t* maskIn, float* mean, float* peak,
                      std::uint8_t* mask, int n) {
    int c = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; c + 4 <= n; c += 4) {
        const __m128 meanLo = _mm_loadu_ps(meanIn + 2 * c);
        const __m128 meanHi = _mm_loadu_ps(meanIn + 2 * c + 4);
        const __m128 meanEven = _mm_shuffle_ps(meanLo, meanHi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 meanOdd = _mm_shuffle_ps(meanLo, meanHi, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(mean + c, _mm_mul_ps(half, _mm_add_ps(meanEven, meanOdd)));
        const __m128 peakLo = _mm_loadu_ps(peakIn + 2 * c);
        const __m128 peakHi = _mm_loadu_ps(peakIn + 2 * c + 4);
        const __m128 peakEven = _mm_shuffle_ps(peakLo, peakHi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 peakOdd = _mm_shuffle_ps(peakLo, peakHi, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(peak + c, _mm_max_ps(peakOdd, peakEven));
    }
    int m = 0;
    const __m128i lowBytes = _mm_set1_epi16(0x00ff);
    const __m128i one = _mm_set1_epi16(1);
    for (; m + 16 <= n; m += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(maskIn + 2 * m));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(maskIn + 2 * m + 16));
        const __m128i sumLo = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(lo, lowBytes), _mm_srli_epi16(lo, 8)), one);
        const __m128i sumHi = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(hi, lowBytes), _mm_srli_epi16(hi, 8)), one);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + m),
                         _mm_packus_epi16(_mm_srli_epi16(sumLo, 1), _mm_srli_epi16(sumHi, 1)));
    }
#else
    int m = 0;
#endif
    for (; c < n; ++c) {
        mean[c] = 0.5f * (meanIn[2 * c] + meanIn[2 * c + 1]);
        peak[c] = std::max(peakIn[2 * c], peakIn[2 * c + 1]);
    }
    for (; m < n; ++m) mask[m] = static_cast<std::uint8_t>((maskIn[2 * m] + maskIn[2 * m + 1] + 1) / 2);
}

// An absent child reads power 0 and mask 0, which reduce to 0 everywhere.
void clear_row(InflatedTMS& parent, int row, int colBegin, int colEnd) {
    const auto n = static_cast<std::size_t>(colEnd - colBegin);
    std::fill_n(parent.mean.ptr<float>(row) + colBegin, n, 0.0f);
    std::fill_n(parent.peak.ptr<float>(row) + colBegin, n, 0.0f);
    std::fill_n(parent.mask.ptr<std::uint8_t>(row) + colBegin, n, std::uint8_t{0});
}

// Output rows [rowBegin, rowEnd) of a time reduction: output row k takes stacked rows 2k
// and 2k + 1, where stacked row s is row s mod height of child s / height. With an even
// height the first half of the rows comes from the first child alone and the second half
// from the second.
void reduce_time(const std::array<const InflatedTMS*, 2>& children, InflatedTMS& parent, int rowBegin, int rowEnd) {
    const int height = parent.mean.rows;
    const int width = parent.mean.cols;
    if (height % 2 == 0) {
        const int half = height / 2;
        for (int k = rowBegin; k < rowEnd; ++k) {
            const InflatedTMS* child = children[k / half];
            if (child == nullptr) {
                clear_row(parent, k, 0, width);
                continue;
            }
            const int j = k % half;
            combine_pair(child->mean.ptr<float>(2 * j), child->mean.ptr<float>(2 * j + 1),
                         child->peak.ptr<float>(2 * j), child->peak.ptr<float>(2 * j + 1),
                         child->mask.ptr<std::uint8_t>(2 * j), child->mask.ptr<std::uint8_t>(2 * j + 1),
                         parent.mean.ptr<float>(k), parent.peak.ptr<float>(k), parent.mask.ptr<std::uint8_t>(k), width);
        }
        return;
    }
    std::vector<float> zeros(static_cast<std::size_t>(width), 0.0f);
    std::vector<std::uint8_t> zeroMask(static_cast<std::size_t>(width), 0);
    for (int k = rowBegin; k < rowEnd; ++k) {
        const InflatedTMS* a = children[(2 * k) / height];
        const InflatedTMS* b = children[(2 * k + 1) / height];
        const int ra = (2 * k) % height;
        const int rb = (2 * k + 1) % height;
        combine_pair(a ? a->mean.ptr<float>(ra) : zeros.data(), b ? b->mean.ptr<float>(rb) : zeros.data(),
                     a ? a->peak.ptr<float>(ra) : zeros.data(), b ? b->peak.ptr<float>(rb) : zeros.data(),
                     a ? a->mask.ptr<std::uint8_t>(ra) : zeroMask.data(),
                     b ? b->mask.ptr<std::uint8_t>(rb) : zeroMask.data(), parent.mean.ptr<float>(k),
                     parent.peak.ptr<float>(k), parent.mask.ptr<std::uint8_t>(k), width);
    }
}

// Output rows [rowBegin, rowEnd) of a frequency reduction: output column k takes stacked
// columns 2k and 2k + 1, where stacked column s is column s mod width of child s / width.
// With an even width the left half of the columns comes from the first child alone and the
// right half from the second.
void reduce_frequency(const std::array<const InflatedTMS*, 2>& children, InflatedTMS& parent, int rowBegin,
                      int rowEnd) {
    const int width = parent.mean.cols;
    if (width % 2 == 0) {
        const int half = width / 2;
        for (int r = rowBegin; r < rowEnd; ++r) {
            for (int part = 0; part < 2; ++part) {
                const InflatedTMS* child = children[part];
                if (child == nullptr) {
                    clear_row(parent, r, part * half, (part + 1) * half);
                    continue;
                }
                combine_adjacent(child->mean.ptr<float>(r), child->peak.ptr<float>(r),
                                 child->mask.ptr<std::uint8_t>(r), parent.mean.ptr<float>(r) + part * half,
                                 parent.peak.ptr<float>(r) + part * half,
                                 parent.mask.ptr<std::uint8_t>(r) + part * half, half);
            }
        }
        return;
    }
    // Where each output column's two inputs lie, worked out once for all rows.
    std::vector<int> child0(static_cast<std::size_t>(width)), col0(child0.size());
    std::vector<int> child1(child0.size()), col1(child0.size());
    for (int k = 0; k < width; ++k) {
        child0[k] = (2 * k) / width;
        col0[k] = (2 * k) % width;
        child1[k] = (2 * k + 1) / width;
        col1[k] = (2 * k + 1) % width;
    }
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::array<ChildRows, 2> rows{child_rows(children[0], r), child_rows(children[1], r)};
        float* mean = parent.mean.ptr<float>(r);
        float* peak = parent.peak.ptr<float>(r);
        std::uint8_t* mask = parent.mask.ptr<std::uint8_t>(r);
        for (int k = 0; k < width; ++k) {
            const ChildRows& a = rows[child0[k]];
            const ChildRows& b = rows[child1[k]];
            const int c0 = col0[k];
            const int c1 = col1[k];
            const float meanA = a.mean ? a.mean[c0] : 0.0f;
            const float meanB = b.mean ? b.mean[c1] : 0.0f;
            const float peakA = a.peak ? a.peak[c0] : 0.0f;
            const float peakB = b.peak ? b.peak[c1] : 0.0f;
            const int maskA = a.mask ? a.mask[c0] : 0;
            const int maskB = b.mask ? b.mask[c1] : 0;
            mean[k] = 0.5f * (meanA + meanB);
            peak[k] = std::max(peakA, peakB);
            mask[k] = static_cast<std::uint8_t>((maskA + maskB + 1) / 2);
        }
    }
}

// Blocks of rows small enough for the logarithms to stay in cache. The conversions are
// element-wise and every block stays far longer than a vector register, so each pixel
// takes the same arithmetic as in one pass over the whole plane.
constexpr std::size_t kBlockElements = std::size_t{1} << 14;

int quantise_block_rows(cv::Size size) {
    return static_cast<std::size_t>(size.area()) < 2 * kBlockElements
               ? size.height
               : std::max(1, static_cast<int>(kBlockElements / static_cast<std::size_t>(size.width)));
}

// The end of the block starting at r0: no short block at the end.
int quantise_block_end(int r0, int blockRows, int rows) {
    int r1 = std::min(rows, r0 + blockRows);
    if (rows - r1 < blockRows) r1 = rows;
    return r1;
}

// Rows [r0, r1) of quantise_power; `pixels` is allocated.
void quantise_rows(const DecibelQuantiser& quantiser, const cv::Mat& linear, cv::Mat& pixels, int r0, int r1) {
    const cv::Range rows(r0, r1);
    cv::Mat out = pixels.rowRange(rows);
    quantiser.quantise(linear.rowRange(rows), out);
}

// Checks the children, sizes the parent and sets its scale and offset; false without children.
bool prepare_parent(const std::array<const InflatedTMS*, 2>& children, InflatedTMS& parent);

}  // namespace

DecibelRange pixel_range(double scale, double offset) {
    return {-offset / scale, (255.0 - offset) / scale};
}

namespace {

// inflate_power into `linear` and, when given, `twin`.
void inflate_into(const cv::Mat& pixels, double scale, double offset, cv::Mat& linear, cv::Mat* twin) {
    check_quantisation(scale, offset);
    if (pixels.type() != CV_8UC1) throw std::runtime_error("Tile power plane is not an 8-bit single-channel image");
    std::array<float, 256> table{};
    for (int p = 0; p < 256; ++p) {
        const auto decibels = static_cast<float>((p - offset) / scale);
        table[p] = std::exp(decibels / kDecibelFactor);
    }
    linear.create(pixels.size(), CV_32FC1);
    if (twin != nullptr) twin->create(pixels.size(), CV_32FC1);
    for (int r = 0; r < pixels.rows; ++r) {
        const std::uint8_t* in = pixels.ptr<std::uint8_t>(r);
        float* out = linear.ptr<float>(r);
        if (twin == nullptr) {
            for (int c = 0; c < pixels.cols; ++c) out[c] = table[in[c]];
            continue;
        }
        float* other = twin->ptr<float>(r);
        for (int c = 0; c < pixels.cols; ++c) out[c] = other[c] = table[in[c]];
    }
}

}  // namespace

void inflate_power(const cv::Mat& pixels, double scale, double offset, cv::Mat& linear) {
    inflate_into(pixels, scale, offset, linear, nullptr);
}

void inflate_power(const cv::Mat& pixels, double scale, double offset, cv::Mat& linear, cv::Mat& twin) {
    inflate_into(pixels, scale, offset, linear, &twin);
}

void quantise_power(const cv::Mat& linear, double scale, double offset, cv::Mat& pixels) {
    if (linear.type() != CV_32FC1) throw std::runtime_error("Tile power plane is not a 32-bit float image");
    const DecibelQuantiser quantiser(scale, offset);
    // pixel = k ln(v) * scale + offset, rounded and saturated by the conversion to 8 bits;
    // zero power (minus infinity dB) and anything not positive saturate to 0.
    pixels.create(linear.size(), CV_8UC1);
    const int blockRows = quantise_block_rows(linear.size());
    for (int r0 = 0; r0 < linear.rows;) {
        const int r1 = quantise_block_end(r0, blockRows, linear.rows);
        quantise_rows(quantiser, linear, pixels, r0, r1);
        r0 = r1;
    }
}

namespace {

bool prepare_parent(const std::array<const InflatedTMS*, 2>& children, InflatedTMS& parent) {
    const InflatedTMS* present = children[0] != nullptr ? children[0] : children[1];
    if (present == nullptr) return false;

    const cv::Size size = present->mean.size();
    double lo = std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::lowest();
    for (const InflatedTMS* child : children) {
        if (child == nullptr) continue;
        check_planes(*child, size);
        check_quantisation(child->scale, child->offset);
        const DecibelRange range = pixel_range(child->scale, child->offset);
        lo = std::min(lo, range.lo);
        hi = std::max(hi, range.hi);
    }

    parent.mean.create(size, CV_32FC1);
    parent.peak.create(size, CV_32FC1);
    parent.mask.create(size, CV_8UC1);
    parent.scale = static_cast<float>(255.0 / (hi - lo));
    parent.offset = static_cast<float>(-lo * static_cast<double>(parent.scale));
    return true;
}

void reduce_rows(ChildAxis axis, const std::array<const InflatedTMS*, 2>& children, InflatedTMS& parent, int rowBegin,
                 int rowEnd) {
    if (axis == ChildAxis::Time) {
        reduce_time(children, parent, rowBegin, rowEnd);
    } else {
        reduce_frequency(children, parent, rowBegin, rowEnd);
    }
}

}  // namespace

bool reduce_children(ChildAxis axis, const InflatedTMS* first, const InflatedTMS* second, InflatedTMS& parent) {
    const std::array<const InflatedTMS*, 2> children{first, second};
    if (!prepare_parent(children, parent)) return false;
    reduce_rows(axis, children, parent, 0, parent.mean.rows);
    return true;
}

bool reduce_and_quantise(ChildAxis axis, const InflatedTMS* first, const InflatedTMS* second, InflatedTMS& parent,
                         cv::Mat& meanPixels, cv::Mat& peakPixels) {
    if (!prepare_reduction(first, second, parent, meanPixels, peakPixels)) return false;
    reduce_and_quantise_rows(axis, first, second, parent, meanPixels, peakPixels, cv::Range(0, parent.mean.rows));
    return true;
}

bool prepare_reduction(const InflatedTMS* first, const InflatedTMS* second, InflatedTMS& parent, cv::Mat& meanPixels,
                       cv::Mat& peakPixels) {
    const std::array<const InflatedTMS*, 2> children{first, second};
    if (!prepare_parent(children, parent)) return false;
    check_quantisation(parent.scale, parent.offset);
    meanPixels.create(parent.mean.size(), CV_8UC1);
    peakPixels.create(parent.peak.size(), CV_8UC1);
    return true;
}

std::vector<cv::Range> reduction_row_ranges(cv::Size size, int parts) {
    // The blocks quantise_power works in, dealt out evenly.
    const int blockRows = quantise_block_rows(size);
    std::vector<int> starts;
    for (int r0 = 0; r0 < size.height; r0 = quantise_block_end(r0, blockRows, size.height)) starts.push_back(r0);
    const int blocks = static_cast<int>(starts.size());
    const int count = std::clamp(parts, 1, std::max(1, blocks));
    std::vector<cv::Range> ranges;
    for (int k = 0; k < count; ++k) {
        const int begin = blocks * k / count;
        const int end = blocks * (k + 1) / count;
        if (begin == end) continue;
        ranges.emplace_back(starts[begin], end < blocks ? starts[end] : size.height);
    }
    return ranges;
}

void reduce_and_quantise_rows(ChildAxis axis, const InflatedTMS* first, const InflatedTMS* second,
                              InflatedTMS& parent, cv::Mat& meanPixels, cv::Mat& peakPixels, cv::Range rows) {
    const std::array<const InflatedTMS*, 2> children{first, second};
    const DecibelQuantiser quantiser(parent.scale, parent.offset);
    // Each block is quantised right after it is reduced, while it is still in cache; the
    // blocks are quantise_power's, so the pixels are the same.
    const int blockRows = quantise_block_rows(parent.mean.size());
    for (int r0 = rows.start; r0 < rows.end;) {
        const int r1 = std::min(rows.end, quantise_block_end(r0, blockRows, parent.mean.rows));
        reduce_rows(axis, children, parent, r0, r1);
        quantise_rows(quantiser, parent.mean, meanPixels, r0, r1);
        quantise_rows(quantiser, parent.peak, peakPixels, r0, r1);
        r0 = r1;
    }
}

}  // namespace telmora
