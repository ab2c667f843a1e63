/*
 * Checks the reduction of two child tiles, stacked along time or frequency, into one parent tile,
 * and the conversion between linear power and 8-bit decibel pixels. Expected planes are worked out
 * pixel by pixel from synthetic children: parent pixel k along the joined axis takes stacked
 * pixels 2k and 2k + 1, and an absent child, passed as a null pointer, counts as zeros.
 * Quantisation is held against hand-worked values and a plain OpenCV pass. The last suite joins
 * both halves: preparing a parent and then filling it range by range must give the same planes,
 * scale and pixels as the separate steps.
 */
#include "server/pipeline/pyramid/tile_reduction.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/constants.h"

namespace telmora {
namespace {

// The sizes differ so that swapped axes cannot go unnoticed, and both are even, so no parent pixel
// straddles the two children here. ReductionSizeTest covers odd lengths.
constexpr int kHeight = 4;
constexpr int kWidth = 6;

// A child whose planes hold distinct values per pixel: mean = base + r * 10 + c,
// peak = 2 * mean, mask = maskBase + r + c (all small enough to stay exact in float).
InflatedTMS make_child(float base, int maskBase, float scale = 1.0f, float offset = 0.0f) {
    InflatedTMS t;
    t.mean.create(kHeight, kWidth, CV_32FC1);
    t.peak.create(kHeight, kWidth, CV_32FC1);
    t.mask.create(kHeight, kWidth, CV_8UC1);
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            t.mean.at<float>(r, c) = base + static_cast<float>(r * 10 + c);
            t.peak.at<float>(r, c) = 2.0f * t.mean.at<float>(r, c);
            // The cast keeps the low eight bits: with maskBase 255 pixel (0, 0) is 255, but (0, 1)
            // wraps to 0. A base of 200 reaches 208 at most.
            t.mask.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(maskBase + r + c);
        }
    }
    t.scale = scale;
    t.offset = offset;
    return t;
}

struct Pixel {
    float mean = 0.0f;
    float peak = 0.0f;
    int mask = 0;
};

// Reads one pixel of a child. A null child gives zero mean, peak and mask, which is the rule the
// reduction is expected to follow for an absent tile; r and c must lie inside the planes.
Pixel at(const InflatedTMS* t, int r, int c) {
    if (t == nullptr) return {};
    return {t->mean.at<float>(r, c), t->peak.at<float>(r, c), t->mask.at<std::uint8_t>(r, c)};
}

// Value of stacked pixel s along the children's axis (other coordinate o).
Pixel stacked(ChildAxis axis, const InflatedTMS* a, const InflatedTMS* b, int s, int o) {
    // s runs over both children, 0 to 2 * kHeight - 1 in time. With kHeight 4, s = 5 is row 1 of
    // b; in frequency, s = 7 is column 1 of b.
    if (axis == ChildAxis::Time) return at(s < kHeight ? a : b, s % kHeight, o);
    return at(s < kWidth ? a : b, o, s % kWidth);
}

struct ReductionCase {
    // Becomes the end of the test's name through the generator passed at instantiation, so it must
    // be unique in the suite and hold only characters GoogleTest accepts in names.
    const char* name;
    ChildAxis axis;
    bool firstPresent;
    bool secondPresent;
};

class ReductionTest : public ::testing::TestWithParam<ReductionCase> {};

// Compares each parent pixel with the two stacked pixels it covers. The second child's values lie
// far above the first's, so a mix-up of the children shows in the numbers.
TEST_P(ReductionTest, MeanAveragesPeakMaximisesMaskRounds) {
    const auto& c = GetParam();
    const InflatedTMS first = make_child(100.0f, 0);
    const InflatedTMS second = make_child(1000.0f, 200);
    const InflatedTMS* a = c.firstPresent ? &first : nullptr;
    const InflatedTMS* b = c.secondPresent ? &second : nullptr;

    InflatedTMS parent;
    ASSERT_TRUE(reduce_children(c.axis, a, b, parent));
    ASSERT_EQ(parent.mean.rows, kHeight);
    ASSERT_EQ(parent.mean.cols, kWidth);
    for (int r = 0; r < kHeight; ++r) {
        for (int col = 0; col < kWidth; ++col) {
            const bool time = c.axis == ChildAxis::Time;
            // k counts along the joined axis and o across it. Only k is doubled: the parent keeps
            // the child's size in pixels but covers twice the extent along that axis.
            const int k = time ? r : col;
            const int o = time ? col : r;
            // Traced for TimeBoth at row 2, column 0: stacked rows 4 and 5 are rows 0 and 1 of b,
            // with means 1000 and 1010, so the parent's mean is 1005 and its peak max(2000, 2020)
            // = 2020.
            const Pixel p0 = stacked(c.axis, a, b, 2 * k, o);
            const Pixel p1 = stacked(c.axis, a, b, 2 * k + 1, o);
            EXPECT_FLOAT_EQ(parent.mean.at<float>(r, col), 0.5f * (p0.mean + p1.mean)) << r << "," << col;
            EXPECT_FLOAT_EQ(parent.peak.at<float>(r, col), std::max(p0.peak, p1.peak)) << r << "," << col;
            // Halves round up: masks 200 and 201 give (401 + 1) / 2 = 201. Neighbouring masks of a
            // child differ by one here, so every pair from a present child has an odd sum and
            // tests the rounding.
            EXPECT_EQ(parent.mask.at<std::uint8_t>(r, col), (p0.mask + p1.mask + 1) / 2) << r << "," << col;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Children, ReductionTest,
    ::testing::Values(ReductionCase{"TimeBoth", ChildAxis::Time, true, true},
                      ReductionCase{"TimeSecondAbsent", ChildAxis::Time, true, false},
                      ReductionCase{"TimeFirstAbsent", ChildAxis::Time, false, true},
                      ReductionCase{"FrequencyBoth", ChildAxis::Frequency, true, true},
                      ReductionCase{"FrequencySecondAbsent", ChildAxis::Frequency, true, false},
                      ReductionCase{"FrequencyFirstAbsent", ChildAxis::Frequency, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sizes that take the wide paths with leftovers, odd sizes and the smallest ones, each
// against the pixel-by-pixel definition on random planes.
struct SizeCase {
    const char* name;
    int height;
    int width;
};

class ReductionSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Fills the planes from a fixed seed, so a failure repeats with the same data. The upper bounds
// are exclusive, which is why 256 gives masks up to 255. The scale is set to 1 because a child
// with scale 0 is refused.
InflatedTMS random_child(int height, int width, std::uint64_t seed, double peakMax = 1e6) {
    cv::RNG rng(seed);
    InflatedTMS t;
    t.mean.create(height, width, CV_32FC1);
    t.peak.create(height, width, CV_32FC1);
    t.mask.create(height, width, CV_8UC1);
    rng.fill(t.mean, cv::RNG::UNIFORM, 0.0, 1e6);
    rng.fill(t.peak, cv::RNG::UNIFORM, 0.0, peakMax);
    rng.fill(t.mask, cv::RNG::UNIFORM, 0, 256);
    t.scale = 1.0f;
    return t;
}

TEST_P(ReductionSizeTest, EveryPixelFollowsTheStackedChildren) {
    const auto& size = GetParam();
    const InflatedTMS first = random_child(size.height, size.width, 1);
    const InflatedTMS second = random_child(size.height, size.width, 2);
    for (const ChildAxis axis : {ChildAxis::Time, ChildAxis::Frequency}) {
        // A bit set: 1 stands for the first child and 2 for the second, so 3 passes both. The
        // combination 0 is left to NoChildMakesNoParent.
        for (const int present : {3, 1, 2}) {
            const InflatedTMS* a = (present & 1) ? &first : nullptr;
            const InflatedTMS* b = (present & 2) ? &second : nullptr;
            const bool time = axis == ChildAxis::Time;
            const int length = time ? size.height : size.width;
            // Same stacking as `stacked`, but for a length known at run time. With an odd length
            // one parent pixel straddles the children: at height 7, k = 3 takes stacked rows 6 and
            // 7, the last row of a and the first of b.
            const auto pixel = [&](int s, int o) {
                const InflatedTMS* child = s < length ? a : b;
                const int along = s % length;
                return time ? at(child, along, o) : at(child, o, along);
            };
            InflatedTMS parent;
            ASSERT_TRUE(reduce_children(axis, a, b, parent));
            for (int r = 0; r < size.height; ++r) {
                for (int col = 0; col < size.width; ++col) {
                    const int k = time ? r : col;
                    const int o = time ? col : r;
                    const Pixel p0 = pixel(2 * k, o);
                    const Pixel p1 = pixel(2 * k + 1, o);
                    // Exact equality, not EXPECT_FLOAT_EQ: a wide path must round just as the
                    // scalar expression does. ASSERT ends the test at the first differing pixel
                    // instead of reporting thousands.
                    ASSERT_EQ(parent.mean.at<float>(r, col), 0.5f * (p0.mean + p1.mean))
                        << (time ? "time" : "frequency") << " children " << present << " at " << r << "," << col;
                    ASSERT_EQ(parent.peak.at<float>(r, col), std::max(p0.peak, p1.peak))
                        << (time ? "time" : "frequency") << " children " << present << " at " << r << "," << col;
                    ASSERT_EQ(parent.mask.at<std::uint8_t>(r, col), (p0.mask + p1.mask + 1) / 2)
                        << (time ? "time" : "frequency") << " children " << present << " at " << r << "," << col;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReductionSizeTest,
                         ::testing::Values(SizeCase{"Wide", 38, 70}, SizeCase{"OddBoth", 33, 67},
                                           SizeCase{"OddHeight", 7, 64}, SizeCase{"OddWidth", 64, 9},
                                           SizeCase{"OnePixel", 1, 1}, SizeCase{"TwoByTwo", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// States the zero rule with literal values, since the expected values of the other tests get it
// from `at`. The present child's means are all at least 5, so any of its power leaking into the
// lower half would show.
TEST(ReductionTest, AbsentHalfReadsZeroPowerAndZeroMask) {
    const InflatedTMS first = make_child(5.0f, 255);
    InflatedTMS parent;
    ASSERT_TRUE(reduce_children(ChildAxis::Time, &first, nullptr, parent));
    // Lower half of the parent (rows 2 and 3) lies over the absent second child.
    for (int r = kHeight / 2; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            EXPECT_EQ(parent.mean.at<float>(r, c), 0.0f);
            EXPECT_EQ(parent.peak.at<float>(r, c), 0.0f);
            EXPECT_EQ(parent.mask.at<std::uint8_t>(r, c), 0);
        }
    }
}

// With neither child the call returns false instead of throwing, and the parent's mean plane stays
// unallocated, so callers must look at the result before they read the planes.
TEST(ReductionTest, NoChildMakesNoParent) {
    InflatedTMS parent;
    EXPECT_FALSE(reduce_children(ChildAxis::Frequency, nullptr, nullptr, parent));
    EXPECT_TRUE(parent.mean.empty());
}

TEST(ReductionTest, ParentRangeIsUnionOfChildRanges) {
    // Children mapping -10..40 dB and 0..60 dB onto 0..255.
    const float scaleA = 255.0f / 50.0f;
    const float scaleB = 255.0f / 60.0f;
    // A pixel is scale * dB + offset, so pixel 0 stands for -offset / scale. Here the scale is 5.1
    // and the offset 51, which puts pixel 0 at -10 dB and pixel 255 at 40 dB.
    const InflatedTMS a = make_child(1.0f, 0, scaleA, 10.0f * scaleA);
    const InflatedTMS b = make_child(1.0f, 0, scaleB, 0.0f);
    InflatedTMS parent;
    ASSERT_TRUE(reduce_children(ChildAxis::Frequency, &a, &b, parent));
    // The union of -10..40 and 0..60 dB is -10..60, 70 dB wide: scale 255 / 70, about 3.643, and
    // offset ten times that, about 36.43. pixel_range must lead back to the same two ends.
    EXPECT_NEAR(parent.scale, 255.0 / 70.0, 1e-5);
    EXPECT_NEAR(parent.offset, 10.0 * 255.0 / 70.0, 1e-4);
    const DecibelRange range = pixel_range(parent.scale, parent.offset);
    EXPECT_NEAR(range.lo, -10.0, 1e-4);
    EXPECT_NEAR(range.hi, 60.0, 1e-4);
}

TEST(ReductionTest, ChildrenOfDifferentSizesAreRefused) {
    const InflatedTMS a = make_child(1.0f, 0);
    InflatedTMS b = make_child(1.0f, 0);
    // Only the mask gets an extra row while mean and peak still agree, so comparing the power
    // planes alone would not be enough to refuse the pair.
    b.mask = cv::Mat::zeros(kHeight + 1, kWidth, CV_8UC1);
    InflatedTMS parent;
    EXPECT_THROW(reduce_children(ChildAxis::Time, &a, &b, parent), std::runtime_error);
}

// A scale of 0 has no decibel range, as its ends come from dividing by the scale. The second child
// is absent, so the refusal must not depend on having two tiles to compare.
TEST(ReductionTest, ChildWithUnusableScaleIsRefused) {
    const InflatedTMS a = make_child(1.0f, 0, 0.0f, 0.0f);
    InflatedTMS parent;
    EXPECT_THROW(reduce_children(ChildAxis::Time, &a, nullptr, parent), std::runtime_error);
}

TEST(QuantisationTest, InflateThenQuantiseGivesBackEveryPixel) {
    // 40..80 dB over 0..255.
    const double scale = static_cast<float>(255.0 / 40.0);
    const double offset = static_cast<float>(-40.0 * scale);
    cv::Mat pixels(1, 256, CV_8UC1);
    for (int p = 0; p < 256; ++p) pixels.at<std::uint8_t>(0, p) = static_cast<std::uint8_t>(p);
    cv::Mat linear;
    inflate_power(pixels, scale, offset, linear);
    // kDecibelFactor turns a natural logarithm into decibels. The scale is 6.375 and the offset
    // -255, so pixel 0 is 255 / 6.375 = 40 dB and pixel 255 is 510 / 6.375 = 80 dB.
    EXPECT_NEAR(kDecibelFactor * std::log(linear.at<float>(0, 0)), 40.0, 1e-3);
    EXPECT_NEAR(kDecibelFactor * std::log(linear.at<float>(0, 255)), 80.0, 1e-3);
    cv::Mat back;
    // The round trip has room for float error: one pixel is about 0.157 dB wide, so a value would
    // have to drift by some 0.078 dB before it rounded to a neighbour.
    quantise_power(linear, scale, offset, back);
    EXPECT_EQ(cv::countNonZero(back != pixels), 0);
}

struct QuantiseCase {
    const char* name;
    float linear;
    int pixel;
};

class QuantiseValueTest : public ::testing::TestWithParam<QuantiseCase> {};

TEST_P(QuantiseValueTest, MapsDecibelsToClampedRoundedPixels) {
    // 0..51 dB over 0..255: 5 pixels per dB.
    cv::Mat linear(1, 1, CV_32FC1, cv::Scalar(GetParam().linear));
    cv::Mat pixels;
    // Traced: power 1000 is 30 dB, pixel 150; 1e9 is 90 dB, 450 clamped to 255; 0.01 is -20 dB,
    // -100 clamped to 0. Zero power also gives 0, but at this offset clamping alone would do that.
    quantise_power(linear, 5.0, 0.0, pixels);
    EXPECT_EQ(pixels.at<std::uint8_t>(0, 0), GetParam().pixel);
}

INSTANTIATE_TEST_SUITE_P(
    Values, QuantiseValueTest,
    ::testing::Values(QuantiseCase{"ZeroPower", 0.0f, 0}, QuantiseCase{"OneIsZeroDecibels", 1.0f, 0},
                      QuantiseCase{"TenDecibels", 10.0f, 50}, QuantiseCase{"ThirtyDecibels", 1000.0f, 150},
                      QuantiseCase{"AboveRangeClamps", 1e9f, 255}, QuantiseCase{"BelowRangeClamps", 0.01f, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Large planes are quantised in blocks of rows; every pixel must match one pass of the
// same conversions over the whole plane.
TEST(QuantisationTest, LargePlanesMatchOnePassOverTheWholePlane) {
    // cv::Size takes the width first, so (40000, 2) is two very long rows and (7, 9000) many short
    // ones. Together they vary how many rows fit into a block.
    for (const cv::Size size : {cv::Size(171, 300), cv::Size(1024, 64), cv::Size(40000, 2), cv::Size(7, 9000)}) {
        cv::Mat linear(size, CV_32FC1);
        cv::RNG rng(static_cast<std::uint64_t>(size.area()));
        rng.fill(linear, cv::RNG::UNIFORM, 0.0, 1e6);
        // cv::log leaves its result for zero undefined, so this pixel's expected value is written
        // by hand below rather than taken from the OpenCV pass.
        linear.at<float>(0, 0) = 0.0f;
        const double scale = 2.5;
        const double offset = -20.0;
        cv::Mat logarithm;
        cv::Mat expected;
        cv::log(linear, logarithm);
        // The logarithm, decibel factor and scale are applied in one rounding, saturating step:
        // power 1e4 is 40 dB, and 40 * 2.5 - 20 gives pixel 80. Rounding to decibels in between
        // could shift pixels by one.
        logarithm.convertTo(expected, CV_8UC1, static_cast<double>(kDecibelFactor) * scale, offset);
        expected.at<std::uint8_t>(0, 0) = 0;
        cv::Mat pixels;
        quantise_power(linear, scale, offset, pixels);
        EXPECT_EQ(cv::countNonZero(pixels != expected), 0) << size;
    }
}

TEST(QuantisationTest, PowerThatIsNotPositiveGivesZeroAcrossWideRows) {
    // Offset 255 puts 0 dB at the top of the range, so only the rule for power <= 0 (and
    // NaN) brings those pixels to 0; a row of 37 puts every kind in every lane and the tail.
    const std::array<float, 5> values{0.0f, -1.0f, std::nanf(""), 1.0f, 1e-20f};
    // Power 1 is 0 dB, pixel 255, and 1e-20 is -200 dB, pixel 55. The latter keeps tiny positive
    // power apart from zero: treating it as zero would give 0.
    const std::array<int, 5> expected{0, 0, 0, 255, 55};
    cv::Mat linear(3, 37, CV_32FC1);
    for (int r = 0; r < linear.rows; ++r) {
        for (int c = 0; c < linear.cols; ++c) linear.at<float>(r, c) = values[(r + c) % values.size()];
    }
    cv::Mat pixels;
    quantise_power(linear, 1.0, 255.0, pixels);
    for (int r = 0; r < linear.rows; ++r) {
        for (int c = 0; c < linear.cols; ++c) {
            EXPECT_EQ(pixels.at<std::uint8_t>(r, c), expected[(r + c) % values.size()]) << r << "," << c;
        }
    }
}

}  // namespace
}  // namespace telmora

namespace telmora {
namespace {

// A tile reduced in row ranges (as helpers share one tile) must give the pixels of one
// reduce_and_quantise call, which in turn are reduce_children followed by quantise_power.
struct SplitCase {
    // The parts field is an upper limit on the number of row ranges, not a promised count: small
    // planes may be split into fewer.
    const char* name;
    int height;
    int width;
    int parts;
};

class SplitReductionTest : public ::testing::TestWithParam<SplitCase> {};

InflatedTMS power_child(int height, int width, std::uint64_t seed, float scale, float offset) {
    InflatedTMS t = random_child(height, width, seed, 1e7);
    // Zero power (minus infinity dB), the smallest positive values and out-of-range ones.
    t.mean.at<float>(0, 0) = 0.0f;
    t.peak.at<float>(height - 1, width - 1) = 0.0f;
    t.mean.at<float>(height / 2, width / 2) = std::numeric_limits<float>::denorm_min();
    // The largest float is about 385 dB, far beyond either child's range. It survives the maximum
    // taken for the peak plane and must come out as pixel 255.
    t.peak.at<float>(height / 2, 0) = std::numeric_limits<float>::max();
    t.scale = scale;
    t.offset = offset;
    return t;
}

TEST_P(SplitReductionTest, RowRangesGiveThePixelsOfOnePass) {
    const SplitCase& c = GetParam();
    const InflatedTMS first = power_child(c.height, c.width, 11, 4.0f, -80.0f);
    // The first child's scale and offset span 20..83.75 dB and this one's 10..95 dB. The second
    // range encloses the first, so a parent of both keeps scale 3 and offset -30.
    const InflatedTMS second = power_child(c.height, c.width, 12, 3.0f, -30.0f);
    for (const ChildAxis axis : {ChildAxis::Time, ChildAxis::Frequency}) {
        for (const int present : {3, 1, 2}) {
            const InflatedTMS* a = (present & 1) ? &first : nullptr;
            const InflatedTMS* b = (present & 2) ? &second : nullptr;
            const std::string what = std::string(axis == ChildAxis::Time ? "time" : "frequency") + " children " +
                                     std::to_string(present);

            // The reference takes the two steps apart: reduce the whole tile, then quantise its
            // mean and peak with the parent's own scale and offset.
            InflatedTMS reference;
            ASSERT_TRUE(reduce_children(axis, a, b, reference));
            cv::Mat referenceMean;
            cv::Mat referencePeak;
            quantise_power(reference.mean, reference.scale, reference.offset, referenceMean);
            quantise_power(reference.peak, reference.scale, reference.offset, referencePeak);

            InflatedTMS whole;
            cv::Mat wholeMean;
            cv::Mat wholePeak;
            ASSERT_TRUE(reduce_and_quantise(axis, a, b, whole, wholeMean, wholePeak));

            InflatedTMS split;
            cv::Mat splitMean;
            cv::Mat splitPeak;
            // Must run before any range is filled: the row ranges are cut from the size of the
            // parent's mean plane, which has to exist by then, and all ranges write into these
            // shared planes.
            ASSERT_TRUE(prepare_reduction(a, b, split, splitMean, splitPeak));
            const std::vector<cv::Range> ranges = reduction_row_ranges(split.mean.size(), c.parts);
            ASSERT_FALSE(ranges.empty());
            ASSERT_LE(static_cast<int>(ranges.size()), std::max(1, c.parts));
            // Consecutive, covering every row once; filled last to first.
            int next = 0;
            // Each range must be non-empty and start where the one before ended. With the check
            // that the last one ends at the tile's height, this rules out gaps and overlaps, so no
            // two helpers would write the same row.
            for (const cv::Range& rows : ranges) {
                EXPECT_EQ(rows.start, next) << what;
                EXPECT_LT(rows.start, rows.end) << what;
                next = rows.end;
            }
            EXPECT_EQ(next, c.height) << what;
            // Helpers can finish in any order. Going backwards exposes a range that relies on rows
            // above it having been written already.
            for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
                reduce_and_quantise_rows(axis, a, b, split, splitMean, splitPeak, *it);
            }

            EXPECT_EQ(split.scale, reference.scale) << what;
            EXPECT_EQ(split.offset, reference.offset) << what;
            // The linear planes must agree too, not just the pixels: a largest absolute difference
            // of exactly 0 leaves no room for a range edge that rounds differently, which
            // quantising could hide.
            for (const auto* planes : {&whole, &split}) {
                EXPECT_EQ(cv::norm(planes->mean, reference.mean, cv::NORM_INF), 0.0) << what;
                EXPECT_EQ(cv::norm(planes->peak, reference.peak, cv::NORM_INF), 0.0) << what;
                EXPECT_EQ(cv::countNonZero(planes->mask != reference.mask), 0) << what;
            }
            EXPECT_EQ(cv::countNonZero(wholeMean != referenceMean), 0) << what;
            EXPECT_EQ(cv::countNonZero(wholePeak != referencePeak), 0) << what;
            EXPECT_EQ(cv::countNonZero(splitMean != referenceMean), 0) << what;
            EXPECT_EQ(cv::countNonZero(splitPeak != referencePeak), 0) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, SplitReductionTest,
                         ::testing::Values(SplitCase{"TileInEightParts", 256, 256, 8},
                                           SplitCase{"MorePartsThanBlocks", 64, 512, 16},
                                           SplitCase{"UnevenBlocks", 203, 300, 3},
                                           SplitCase{"OddSizeTwoParts", 129, 257, 2},
                                           SplitCase{"SmallPlaneOneBlock", 9, 11, 4},
                                           SplitCase{"OnePart", 128, 200, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
