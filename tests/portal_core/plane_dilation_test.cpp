/*
 * Checks that dilating a plane piece by piece gives the same pixels as dilating it whole. One
 * PlaneContent is kept through a sequence of requests, so results left by earlier steps can affect
 * later ones, and every step is compared with a fresh cv::dilate of the full spectrum. A separate
 * test covers sampled_part, which works out the part of the plane a view needs.
 */
#include "client/portal/plane_dilation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

cv::Mat whole_dilation(const cv::Mat& spectrum, const cv::Mat& kernel) {
    cv::Mat dilated;
    // OpenCV's default morphology border value never wins the maximum, so pixels at the plane's
    // edge depend on real neighbours only.
    cv::dilate(spectrum, dilated, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    return dilated;
}

struct Step {
    cv::Rect part;
    cv::Size kernel;
    bool new_spectrum;  // the plane was assembled again before this step
};

struct GrowCase {
    const char* name;
    std::vector<Step> steps;
};

class DilatePlanePart : public testing::TestWithParam<GrowCase> {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }
};

// Whatever order parts are asked in, each asked part holds the whole plane's dilation.
TEST_P(DilatePlanePart, EachPartHoldsTheWholePlanesDilation) {
    PlaneContent content(TileSize{16, 16}, "dilation");
    cv::RNG rng(7);
    content.spectrum.create(120, 160, CV_32FC1);
    rng.fill(content.spectrum, cv::RNG::UNIFORM, -20.0f, 60.0f);
    content.revision = 1;
    int step_number = 0;
    for (const Step& step : GetParam().steps) {
        ++step_number;
        if (step.new_spectrum) {
            rng.fill(content.spectrum, cv::RNG::UNIFORM, -20.0f, 60.0f);
            // The refill keeps the matrix's size and storage, so the revision is what tells that
            // its pixels changed.
            ++content.revision;
        }
        const cv::Mat kernel = cv::Mat::ones(step.kernel, CV_8UC1);
        dilate_plane_part(content, kernel, step.part);
        const cv::Mat expected = whole_dilation(content.spectrum, kernel);
        // Only the requested part is compared; nothing is demanded of pixels outside it.
        EXPECT_EQ(cv::norm(content.dilated_spectrum(step.part), expected(step.part), cv::NORM_INF), 0.0)
            << "step " << step_number;
        // The recorded part may be larger than the request but must contain it.
        EXPECT_EQ(content.dilated_part & step.part, step.part) << "step " << step_number;
    }
}

// With an even width the centre anchor is column 1, so the kernel reaches one pixel left and none
// right.
const cv::Size k3x2(2, 3);  // width 2, height 3

// The pans mix small overlapping moves with moves back, while JumpAway shares no pixel between its
// steps.
INSTANTIATE_TEST_SUITE_P(
    Cases, DilatePlanePart,
    testing::Values(
        GrowCase{"PanAlongRows",
                 {{{10, 10, 80, 60}, k3x2, false}, {{10, 14, 80, 60}, k3x2, false}, {{10, 30, 80, 60}, k3x2, false},
                  {{10, 20, 80, 60}, k3x2, false}}},
        GrowCase{"PanAlongColumns",
                 {{{10, 10, 80, 60}, k3x2, false}, {{13, 10, 80, 60}, k3x2, false}, {{0, 10, 80, 60}, k3x2, false}}},
        GrowCase{"PanDiagonallyToTheEdges",
                 {{{40, 30, 80, 60}, k3x2, false}, {{45, 35, 80, 60}, k3x2, false}, {{80, 60, 80, 60}, k3x2, false},
                  {{0, 0, 80, 60}, k3x2, false}}},
        GrowCase{"JumpAway", {{{0, 0, 40, 30}, k3x2, false}, {{100, 80, 50, 35}, k3x2, false}}},
        GrowCase{"NewKernel", {{{10, 10, 80, 60}, k3x2, false}, {{12, 10, 80, 60}, cv::Size(5, 4), false}}},
        GrowCase{"NewSpectrum", {{{10, 10, 80, 60}, k3x2, false}, {{12, 12, 80, 60}, k3x2, true}}},
        GrowCase{"WholePlane", {{{0, 0, 160, 120}, cv::Size(10, 10), false}, {{5, 5, 20, 20}, cv::Size(10, 10), false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampledPart, IsTheViewsFootprintWidenedAndClippedToThePlane) {
    // A view of 50 x 40 showing plane pixels 20..120 x 10..90 (scale 0.5).
    const cv::Mat to_display = (cv::Mat_<double>(2, 3) << 0.5, 0.0, -10.0, 0.0, 0.5, -5.0);
    // Widening by 3 gives 17..123 x 7..93, hence 106 x 86.
    EXPECT_EQ(sampled_part(to_display, cv::Size(50, 40), cv::Size(160, 120), 3), cv::Rect(17, 7, 106, 86));
    // The smaller plane cuts this at 100 and 50: 100 - 17 = 83 and 50 - 7 = 43.
    EXPECT_EQ(sampled_part(to_display, cv::Size(50, 40), cv::Size(100, 50), 3), cv::Rect(17, 7, 83, 43));
    // A view entirely beside the plane samples none of it.
    const cv::Mat beside = (cv::Mat_<double>(2, 3) << 1.0, 0.0, 500.0, 0.0, 1.0, 0.0);
    // The view maps back to x from -500 to -450, left of the plane.
    EXPECT_TRUE(sampled_part(beside, cv::Size(50, 40), cv::Size(160, 120), 3).empty());
}

}  // namespace
}  // namespace telmora
