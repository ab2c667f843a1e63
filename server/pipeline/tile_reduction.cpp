/*
 * Halves two neighbouring tiles into one parent and converts tile power between 8-bit decibel
 * pixels and linear floats. reduce_children works on linear planes such as inflate_power makes,
 * because means are taken on power and not on decibels. It gives the parent a scale and offset
 * whose pixels 0 to 255 cover the decibel ranges of both children, for use when the result is
 * quantised. A missing child counts as zero in all three planes.
 */
#include "server/pipeline/tile_reduction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/constants.h"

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
    // The reductions read rows through typed raw pointers with no checks of their own, so a plane
    // of another type or size could be read out of bounds.
    if (tile.mean.type() != CV_32FC1 || tile.peak.type() != CV_32FC1 || tile.mask.type() != CV_8UC1 ||
        tile.mean.size() != size || tile.peak.size() != size || tile.mask.size() != size) {
        throw std::runtime_error("tile sizes are different!");
    }
}

// Output row k of a time reduction: stacked rows 2k and 2k + 1, where stacked row s is row
// s mod height of child s / height.
void reduce_time(const std::array<const InflatedTMS*, 2>& children, InflatedTMS& parent) {
    const int height = parent.mean.rows;
    const int width = parent.mean.cols;
    for (int k = 0; k < height; ++k) {
        // With height 4, k = 1 takes rows 2 and 3 of child 0, and k = 2 takes stacked rows 4 and
        // 5, which are rows 0 and 1 of child 1.
        const int s0 = 2 * k;
        const int s1 = 2 * k + 1;
        const ChildRows a = child_rows(children[s0 / height], s0 % height);
        const ChildRows b = child_rows(children[s1 / height], s1 % height);
        float* mean = parent.mean.ptr<float>(k);
        float* peak = parent.peak.ptr<float>(k);
        std::uint8_t* mask = parent.mask.ptr<std::uint8_t>(k);
        for (int c = 0; c < width; ++c) {
            const float meanA = a.mean ? a.mean[c] : 0.0f;
            const float meanB = b.mean ? b.mean[c] : 0.0f;
            const float peakA = a.peak ? a.peak[c] : 0.0f;
            const float peakB = b.peak ? b.peak[c] : 0.0f;
            const int maskA = a.mask ? a.mask[c] : 0;
            const int maskB = b.mask ? b.mask[c] : 0;
            mean[c] = 0.5f * (meanA + meanB);
            peak[c] = std::max(peakA, peakB);
            // Rounds the half up, so a nonzero mask in one input is not lost: 1 and 0 give 1, 255
            // and 0 give 128.
            mask[c] = static_cast<std::uint8_t>((maskA + maskB + 1) / 2);
        }
    }
}

// Output column k of a frequency reduction: stacked columns 2k and 2k + 1, where stacked
// column s is column s mod width of child s / width.
void reduce_frequency(const std::array<const InflatedTMS*, 2>& children, InflatedTMS& parent) {
    const int height = parent.mean.rows;
    const int width = parent.mean.cols;
    // Where each output column's two inputs lie, worked out once for all rows.
    std::vector<int> child0(static_cast<std::size_t>(width)), col0(child0.size());
    std::vector<int> child1(child0.size()), col1(child0.size());
    for (int k = 0; k < width; ++k) {
        // With width 5, k = 2 takes stacked columns 4 and 5: the last of child 0 and the first of
        // child 1.
        child0[k] = (2 * k) / width;
        col0[k] = (2 * k) % width;
        child1[k] = (2 * k + 1) / width;
        col1[k] = (2 * k + 1) % width;
    }
    for (int r = 0; r < height; ++r) {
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

}  // namespace

// Solves pixel = decibels * scale + offset for pixels 0 and 255; scale 2 and offset 100 give -50
// to 77.5 dB.
DecibelRange pixel_range(double scale, double offset) {
    return {-offset / scale, (255.0 - offset) / scale};
}

void check_quantisation(double scale, double offset) {
    // A zero scale would divide by zero in pixel_range and inflate_power, and a negative one would
    // swap the ends of the range.
    if (!std::isfinite(scale) || !(scale > 0.0) || !std::isfinite(offset)) {
        throw std::runtime_error(
            fmt::format("Tile quantisation scale {} offset {} cannot map pixels to decibels", scale, offset));
    }
}

void inflate_power(const cv::Mat& pixels, double scale, double offset, cv::Mat& linear) {
    check_quantisation(scale, offset);
    if (pixels.type() != CV_8UC1) throw std::runtime_error("Tile power plane is not an 8-bit single-channel image");
    // A pixel has 256 possible values, so the exponential is worked out once for each and the
    // image is filled by lookup.
    std::array<float, 256> table{};
    for (int p = 0; p < 256; ++p) {
        const auto decibels = static_cast<float>((p - offset) / scale);
        table[p] = std::exp(decibels / kDecibelFactor);
    }
    linear.create(pixels.size(), CV_32FC1);
    for (int r = 0; r < pixels.rows; ++r) {
        const std::uint8_t* in = pixels.ptr<std::uint8_t>(r);
        float* out = linear.ptr<float>(r);
        for (int c = 0; c < pixels.cols; ++c) out[c] = table[in[c]];
    }
}

void quantise_power(const cv::Mat& linear, double scale, double offset, cv::Mat& pixels) {
    if (linear.type() != CV_32FC1) throw std::runtime_error("Tile power plane is not a 32-bit float image");
    check_quantisation(scale, offset);
    // pixel = k ln(v) * scale + offset, rounded and saturated by the conversion to 8 bits;
    // zero power (minus infinity dB) and anything not positive saturate to 0.
    thread_local cv::Mat logarithm;
    // The buffer is kept per thread, so calls reuse its memory and threads do not write into each
    // other's.
    cv::log(linear, logarithm);
    logarithm.convertTo(pixels, CV_8UC1, static_cast<double>(kDecibelFactor) * scale, offset);
    for (int r = 0; r < linear.rows; ++r) {
        const float* in = linear.ptr<float>(r);
        std::uint8_t* out = pixels.ptr<std::uint8_t>(r);
        for (int c = 0; c < linear.cols; ++c) {
            // The test is negated so that NaN, for which the comparison is false, ends at 0 too.
            if (!(in[c] > 0.0f)) out[c] = 0;
        }
    }
}

// Returns false with `parent` untouched when both children are missing. `parent` must not share
// planes with `second`: create() keeps a buffer of the right size, and values of the second child
// would be overwritten before they are read.
bool reduce_children(ChildAxis axis, const InflatedTMS* first, const InflatedTMS* second, InflatedTMS& parent) {
    const std::array<const InflatedTMS*, 2> children{first, second};
    const InflatedTMS* present = first != nullptr ? first : second;
    if (present == nullptr) return false;

    const cv::Size size = present->mean.size();
    double lo = std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::lowest();
    for (const InflatedTMS* child : children) {
        if (child == nullptr) continue;
        check_planes(*child, size);
        check_quantisation(child->scale, child->offset);
        const DecibelRange range = pixel_range(child->scale, child->offset);
        // Builds the union of the children's ranges; a missing child has no say in it.
        lo = std::min(lo, range.lo);
        hi = std::max(hi, range.hi);
    }

    parent.mean.create(size, CV_32FC1);
    parent.peak.create(size, CV_32FC1);
    parent.mask.create(size, CV_8UC1);
    if (axis == ChildAxis::Time) {
        reduce_time(children, parent);
    } else {
        reduce_frequency(children, parent);
    }
    // Inverts pixel_range over the union: lo = -50 and hi = 77.5 give scale 255 / 127.5 = 2 and
    // offset 100.
    parent.scale = static_cast<float>(255.0 / (hi - lo));
    // Uses the scale as stored in float, so that pixel 0 of the parent maps back to lo.
    parent.offset = static_cast<float>(-lo * static_cast<double>(parent.scale));
    return true;
}

}  // namespace telmora
