/*
 * Holds warp_nearest to cv::warpAffine with nearest-neighbour sampling and a zero border: both get
 * the same source, matrix and target size, and their outputs must not differ in any pixel. A
 * parameterised test runs named matrices over three target sizes. A sweep then tries 300 random
 * scale-and-shift matrices, with fixed seeds so that a failure repeats.
 */
#include "client/portal/nearest_warp.h"

#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>

namespace telmora {
namespace {

struct WarpCase {
    const char* name;
    // Row by row: target x = m[0] * x + m[1] * y + m[2], target y = m[3] * x + m[4] * y + m[5].
    double m[6];  // source to target
    int type;
};

class WarpNearest : public testing::TestWithParam<WarpCase> {};

// Whatever the warp, the result is cv::warpAffine's to the last pixel.
TEST_P(WarpNearest, GivesWhatWarpAffineGives) {
    const WarpCase& c = GetParam();
    cv::Mat source(173, 241, c.type);
    cv::RNG rng(11);
    // No source pixel is 0, so a 0 in the result can only come from the border, and confusing the
    // two shows as a difference.
    rng.fill(source, cv::RNG::UNIFORM, 1, 250);
    const cv::Mat to_target = (cv::Mat_<double>(2, 3) << c.m[0], c.m[1], c.m[2], c.m[3], c.m[4], c.m[5]);
    for (const cv::Size size : {cv::Size(97, 61), cv::Size(300, 211), cv::Size(1, 1)}) {
        cv::Mat expected;
        cv::warpAffine(source, expected, to_target, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::Mat got(5, 5, c.type, cv::Scalar(7));  // reused storage is overwritten
        warp_nearest(source, got, to_target, size);
        // Size and type are asserted first because cv::norm throws when its two matrices differ in
        // either.
        ASSERT_EQ(got.size(), size);
        ASSERT_EQ(got.type(), c.type);
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << size;
    }
}

// Degenerate sends every source pixel to (3, 4) and has no inverse; the result must still equal
// warpAffine's.
INSTANTIATE_TEST_SUITE_P(
    Cases, WarpNearest,
    testing::Values(WarpCase{"Identity", {1, 0, 0, 0, 1, 0}, CV_32FC1},
                    WarpCase{"ShrinkAndShift", {0.4036, 0, -12.7, 0, 0.3311, 3.25}, CV_32FC1},
                    WarpCase{"Enlarge", {2.7, 0, 5.5, 0, 3.1, -40.2}, CV_8UC1},
                    WarpCase{"FlipBothAxes", {-0.52, 0, 120.3, 0, -0.61, 90.9}, CV_32FC1},
                    WarpCase{"PartlyOutside", {0.9, 0, -150.0, 0, 0.8, 60.0}, CV_8UC1},
                    WarpCase{"HalfPixelOffsets", {0.5, 0, 0.25, 0, 0.5, -0.25}, CV_32FC1},
                    WarpCase{"SwapAxes", {0, 0.37, 4.1, 0.45, 0, -2.2}, CV_32FC1},
                    WarpCase{"SwapAndFlip", {0, -0.6, 130.0, 1.3, 0, 10.0}, CV_8UC1},
                    WarpCase{"Rotated", {0.8, 0.3, 1.0, -0.2, 0.7, 5.0}, CV_32FC1},
                    WarpCase{"Degenerate", {0, 0, 3, 0, 0, 4}, CV_32FC1},
                    WarpCase{"OtherType", {0.5, 0, 1, 0, 0.5, 2}, CV_16UC1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WarpNearestSweep, ViewWarpsOfManyScalesAndShiftsMatchWarpAffine) {
    cv::Mat source(120, 90, CV_32FC1);
    cv::RNG rng(3);
    rng.fill(source, cv::RNG::UNIFORM, -50.0f, 50.0f);
    int mismatches = 0;
    for (int i = 0; i < 300; ++i) {
        const double sx = rng.uniform(-3.0, 3.0);
        const double sy = rng.uniform(-3.0, 3.0);
        const double tx = rng.uniform(-200.0, 200.0);
        const double ty = rng.uniform(-200.0, 200.0);
        // Odd rounds exchange the axes: target x then comes from source y.
        const bool swap = i % 2 == 1;
        const cv::Mat to_target = swap ? (cv::Mat_<double>(2, 3) << 0, sx, tx, sy, 0, ty)
                                       : (cv::Mat_<double>(2, 3) << sx, 0, tx, 0, sy, ty);
        const cv::Size size(64 + i % 50, 40 + i % 70);
        cv::Mat expected;
        cv::warpAffine(source, expected, to_target, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::Mat got;
        warp_nearest(source, got, to_target, size);
        // Counted rather than expected per round, so a broad failure gives one number, not up to
        // 300 messages.
        if (cv::norm(got, expected, cv::NORM_INF) != 0.0) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace telmora
