/*
 * Checks that make_fft_window repeats one row of weights over all requested rows, with the same
 * value in both float channels. Expected rows are listed by kind number and by periodic or
 * symmetric form, and separate tests cover unknown kinds, empty shapes and a single sample.
 */
#include "common/fft_window.h"

#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct WindowCase {
    const char* name;
    int kind;
    bool symmetric;
    // The length of this list is also the window length requested.
    std::vector<float> weights;
};

class FftWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FftWindowTest, EveryRowAndChannelHoldsTheWeights) {
    const auto& c = GetParam();
    const int n = static_cast<int>(c.weights.size());
    const cv::Mat window = make_fft_window(n, 3, c.kind, c.symmetric);
    // Type and size are asserted first because the loop's typed element access relies on them.
    ASSERT_EQ(window.type(), CV_32FC2);
    ASSERT_EQ(window.rows, 3);
    ASSERT_EQ(window.cols, n);
    for (int r = 0; r < window.rows; ++r) {
        for (int i = 0; i < n; ++i) {
            const auto w = window.at<cv::Vec2f>(r, i);
            EXPECT_NEAR(w[0], c.weights[i], 1e-6) << "row " << r << " column " << i;
            EXPECT_EQ(w[0], w[1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FftWindowTest,
    ::testing::Values(WindowCase{"HannPeriodic", 3, false, {0.f, 0.5f, 1.f, 0.5f}},
                      WindowCase{"HannSymmetric", 3, true, {0.f, 0.75f, 0.75f, 0.f}},
                      WindowCase{"TriangularPeriodic", 1, false, {0.f, 0.4f, 0.8f, 0.8f, 0.4f}},
                      WindowCase{"RectangularPeriodic", 0, false, {1.f, 1.f, 1.f}},
                      WindowCase{"RectangularSymmetric", 0, true, {1.f, 1.f, 1.f}},
                      // Hamming with 0.53836/0.46164 (not 0.54/0.46): ends at 0.07672.
                      WindowCase{"HammingSymmetric", 2, true, {0.07672f, 1.f, 0.07672f}},
                      WindowCase{"BlackmanSymmetric", 4, true, {0.f, 1.f, 0.f}},
                      WindowCase{"BlackmanHarrisSymmetric", 5, true, {0.00006f, 1.f, 0.00006f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FftWindow, UnknownKindsThrow) {
    // The nearest values outside the valid range 0 to 5.
    for (int kind : {-1, 6}) {
        try {
            make_fft_window(4, 1, kind, false);
            FAIL() << "kind " << kind;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unimplemented window");
        }
    }
}

TEST(FftWindow, EmptyShapesGiveEmptyMatrices) {
    for (int kind = 0; kind <= 5; ++kind) {
        EXPECT_TRUE(make_fft_window(0, 2, kind, false).empty());
        EXPECT_TRUE(make_fft_window(8, 0, kind, true).empty());
    }
}

// Here n - 1 is 0, so the plain symmetric formula would compute 0 / 0; the weight must be 1, not
// NaN.
TEST(FftWindow, SymmetricSingleSampleIsFinite) {
    const cv::Mat window = make_fft_window(1, 1, 3, true);
    EXPECT_EQ(window.at<cv::Vec2f>(0, 0)[0], 1.0f);
}

}  // namespace
}  // namespace telmora
