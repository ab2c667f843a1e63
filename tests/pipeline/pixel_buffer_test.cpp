/*
 * Checks that a PixelBuffer has the requested size and starts zeroed, and that view() lays a
 * cv::Mat over its bytes without copying and throws when the plane does not fit.
 */
#include "server/pipeline/stage_support/pixel_buffer.h"

#include <cstddef>
#include <stdexcept>

#include <gtest/gtest.h>

namespace telmora {
namespace {

TEST(PixelBufferTest, ViewsAreZeroedPlanesOfTheBufferItself) {
    // Sizes below, at and above a 2 MiB page, and a tail beyond whole pages.
    for (const std::size_t bytes : {std::size_t{4096}, std::size_t{2} << 20, (std::size_t{5} << 20) + 12345}) {
        PixelBuffer buffer(bytes);
        EXPECT_EQ(buffer.size(), bytes);
        const int cols = 64;
        // A row takes 64 * 4 = 256 bytes and the division drops the rest: the largest size gives
        // 20528 rows and leaves 57 bytes.
        const int rows = static_cast<int>(bytes / (cols * sizeof(float)));
        cv::Mat power = buffer.view(0, rows, cols, CV_32FC1);
        ASSERT_EQ(power.rows, rows);
        ASSERT_EQ(power.cols, cols);
        EXPECT_EQ(cv::countNonZero(power), 0) << bytes;
        power.setTo(1.5f);
        // A second header onto the same bytes sees what the first wrote.
        const cv::Mat again = buffer.view(0, rows, cols, CV_32FC1);
        EXPECT_EQ(again.at<float>(rows - 1, cols - 1), 1.5f) << bytes;
        const std::size_t used = static_cast<std::size_t>(rows) * cols * sizeof(float);
        // The first two sizes are multiples of 256 and have no tail; the third has its last 57
        // bytes checked as a byte plane.
        if (used < bytes) {
            const cv::Mat tail = buffer.view(used, 1, static_cast<int>(bytes - used), CV_8UC1);
            EXPECT_EQ(cv::countNonZero(tail), 0) << bytes;
        }
    }
}

TEST(PixelBufferTest, RefusesViewsBeyondTheBuffer) {
    PixelBuffer buffer(1000);
    struct Case {
        std::size_t offset;
        int rows;
        int cols;
        int type;
    };
    // Against 1000 bytes these need 1010, 1001, 1004 and 1001; the last has a negative row count,
    // which must not pass as a small size.
    for (const Case& c : {Case{0, 10, 101, CV_8UC1}, Case{1, 10, 100, CV_8UC1}, Case{0, 1, 251, CV_32FC1},
                          Case{1000, 1, 1, CV_8UC1}, Case{0, -1, 10, CV_8UC1}}) {
        EXPECT_THROW(buffer.view(c.offset, c.rows, c.cols, c.type), std::runtime_error)
            << c.offset << " " << c.rows << "x" << c.cols;
    }
    // Both views end exactly at byte 1000, so the last byte is still usable.
    EXPECT_NO_THROW(buffer.view(0, 10, 100, CV_8UC1));
    EXPECT_NO_THROW(buffer.view(996, 1, 1, CV_32FC1));
}

}  // namespace
}  // namespace telmora
