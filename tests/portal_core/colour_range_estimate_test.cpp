/*
 * Checks how a colour range is chosen from a spectrum and its mask: the usable pixels are ranked
 * and about one percent is cut at each end. Each case pairs an image with a mask and gives the
 * expected ends, or none where no pixel is usable.
 */
#include "client/portal/colour_range_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace telmora {
namespace {

// A view of 100 x 10 pixels holding the values 0 to 999 dB, one each, all with data.
cv::Mat ramp() {
    // Values rise row by row, so 523 sits at row 5, column 23, and rows 5 to 9 hold 500 to 999.
    cv::Mat values(10, 100, CV_32FC1);
    for (int i = 0; i < 1000; ++i) values.at<float>(i / 100, i % 100) = static_cast<float>(i);
    return values;
}

TEST(VisibleColourRange, TakesTheLowAndHighPercentilesOfThePixelsWithData) {
    const cv::Mat all(10, 100, CV_8UC1, cv::Scalar(255));
    struct Case {
        const char* name;
        cv::Mat spectrum;
        cv::Mat mask;
        bool found;
        double low;
        double high;
    };
    cv::Mat hot = ramp();
    hot.at<float>(0, 0) = -500.0f;  // a few wild pixels move neither end
    hot.at<float>(9, 99) = 5000.0f;
    cv::Mat holes = ramp();
    cv::Mat half = all.clone();
    half(cv::Rect(0, 5, 100, 5)).setTo(cv::Scalar(0));  // 500..999 without data
    // Huge values under the cleared mask would drag the high end up if they were counted. The 500
    // left, 0 to 499, lose 5 at each end: 5 and 494.
    holes(cv::Rect(0, 5, 100, 5)).setTo(cv::Scalar(1e6));
    cv::Mat flat(10, 100, CV_32FC1, cv::Scalar(42.0f));
    cv::Mat unusable(10, 100, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    const Case cases[] = {
        {"a ramp", ramp(), all, true, 10.0, 989.0},
        {"hot pixels at both ends", hot, all, true, 10.0, 989.0},
        {"pixels without data are left out", holes, half, true, 5.0, 494.0},
        {"flat data: 1 dB about it", flat, all, true, 41.5, 42.5},
        {"no data", ramp(), cv::Mat::zeros(10, 100, CV_8UC1), false, 0, 0},
        {"no finite value", unusable, all, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto range = visible_colour_range(c.spectrum, c.mask);
        ASSERT_EQ(range.has_value(), c.found) << c.name;
        if (!range) continue;
        EXPECT_DOUBLE_EQ(range->low, c.low) << c.name;
        EXPECT_DOUBLE_EQ(range->high, c.high) << c.name;
    }
}

}  // namespace
}  // namespace telmora
