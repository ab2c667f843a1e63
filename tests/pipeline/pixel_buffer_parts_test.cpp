/*
 * Checks PixelBufferParts, which cuts equal parts out of shared buffers: each take() gives the
 * next offset in the current buffer, and a new buffer starts once that one is full. One test
 * follows buffers and offsets over several sizes; the other writes through two parts of one buffer
 * to show that they start zeroed and do not overlap.
 */
#include "server/pipeline/stage_support/pixel_buffer_parts.h"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(PixelBufferPartsTest, SharesBuffersOfWholeLargePagesBetweenParts) {
    struct Case {
        std::size_t partBytes;
        // The smallest count that fills whole 2 MiB pages: two parts of 5 MiB make 10 MiB, or five
        // pages. Where no small count does, each part gets its own buffer: 0.25 MiB would need
        // eight parts and gets 1.
        std::size_t partsPerBuffer;
    };
    // A level-0 tile (1024 x 1024 x 5 bytes), a whole large page, halves and odd sizes.
    for (const Case& c : {Case{5 * kMiB, 2}, Case{2 * kMiB, 1}, Case{4 * kMiB, 1}, Case{1 * kMiB, 2},
                          Case{kMiB / 2, 4}, Case{kMiB / 4, 1}, Case{5 * kMiB + 12345, 1}}) {
        PixelBufferParts parts(c.partBytes);
        EXPECT_EQ(parts.partsPerBuffer(), c.partsPerBuffer) << c.partBytes;
        std::vector<PixelBufferParts::Part> taken;
        // Enough parts to fill two buffers and open a third; for 5 MiB parts the offsets run 0, 5,
        // 0, 5, 0 MiB.
        for (std::size_t i = 0; i < 2 * c.partsPerBuffer + 1; ++i) taken.push_back(parts.take());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const auto& part = taken[i];
            EXPECT_EQ(part.buffer->size(), c.partBytes * c.partsPerBuffer) << c.partBytes;
            EXPECT_EQ(part.offset, (i % c.partsPerBuffer) * c.partBytes) << c.partBytes;
            // Parts of one buffer come in turn; the next buffer starts after the last part.
            const bool sameBuffer = i % c.partsPerBuffer != 0;
            if (i > 0) {
                EXPECT_EQ(part.buffer == taken[i - 1].buffer, sameBuffer) << c.partBytes << " part " << i;
            }
        }
    }
}

TEST(PixelBufferPartsTest, PartsAreZeroedAndDisjoint) {
    const int cols = 1024;
    const int rows = 1024;
    PixelBufferParts parts(static_cast<std::size_t>(rows) * cols * 5);
    const auto first = parts.take();
    const auto second = parts.take();
    // Parts from separate buffers could not overlap anyway, so the checks below mean something
    // only if the buffer is shared.
    ASSERT_EQ(first.buffer, second.buffer);
    // Each part holds a float plane and a byte plane, as a tile does.
    const auto planes = [&](const PixelBufferParts::Part& part) {
        cv::Mat power = part.buffer->view(part.offset, rows, cols, CV_32FC1);
        // The mask starts right after the float plane, 4 MiB into the part, and ends exactly at
        // the part's 5 MiB.
        cv::Mat mask = part.buffer->view(part.offset + power.total() * power.elemSize(), rows, cols, CV_8UC1);
        return std::make_pair(power, mask);
    };
    auto [power1, mask1] = planes(first);
    auto [power2, mask2] = planes(second);
    EXPECT_EQ(cv::countNonZero(power2), 0);
    EXPECT_EQ(cv::countNonZero(mask2), 0);
    // Filling the first part and checking the second, then the reverse, finds an overlap in either
    // direction.
    power1.setTo(-3.0f);
    mask1.setTo(255);
    EXPECT_EQ(cv::countNonZero(power2), 0);
    EXPECT_EQ(cv::countNonZero(mask2), 0);
    power2.setTo(7.0f);
    mask2.setTo(1);
    EXPECT_EQ(cv::countNonZero(power1 != -3.0f), 0);
    EXPECT_EQ(cv::countNonZero(mask1 != 255), 0);
}

}  // namespace
}  // namespace telmora
