#include "server/pipeline/stage_support/lazy_zero_mat.h"

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct Case {
    const char* name;
    int rows;
    int cols;
    int type;
};

// Small matrices come from the heap, large ones from fresh pages: both must read as zeros.
const Case kCases[] = {
    {"one element", 1, 1, CV_8U},
    {"small float row", 3, 17, CV_32F},
    {"large complex batch", 10, 1 << 18, CV_32FC2},
};

TEST(LazyZeroMatTest, ReadsAsZerosAndHoldsWrites) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cv::Mat m = lazy_zeros(c.rows, c.cols, c.type);
        ASSERT_EQ(m.rows, c.rows);
        ASSERT_EQ(m.cols, c.cols);
        ASSERT_EQ(m.type(), c.type);
        ASSERT_TRUE(m.isContinuous());
        EXPECT_EQ(cv::countNonZero(m.reshape(1)), 0);

        m.row(c.rows - 1).setTo(cv::Scalar::all(7));
        EXPECT_EQ(cv::countNonZero(m.reshape(1)), c.cols * m.channels());
        EXPECT_EQ(cv::countNonZero(m.rowRange(0, c.rows - 1).reshape(1)), 0);
    }
}

TEST(LazyZeroMatTest, SharedDataOutlivesTheFirstHeader) {
    cv::Mat view;
    {
        cv::Mat m = lazy_zeros(4, 1 << 20, CV_32F);
        m.at<float>(3, 5) = 2.5f;
        view = m.row(3);
    }
    EXPECT_EQ(view.at<float>(0, 5), 2.5f);
    EXPECT_EQ(view.at<float>(0, 4), 0.0f);

    // A header that is given another size reallocates, still zero-filled by the same allocator.
    cv::Mat grown = lazy_zeros(2, 2, CV_32F);
    grown.create(1 << 10, 1 << 10, CV_64F);
    grown.setTo(cv::Scalar::all(1));
    EXPECT_EQ(cv::sum(grown)[0], static_cast<double>(1 << 20));
}

}  // namespace
}  // namespace telmora
