#include "server/pipeline/stage_support/huge_page_mat.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct HugeCase {
    const char* name;
    int rows;
    int cols;
    int type;
    bool aligned;  // large enough for a mapping of its own, which starts on a 2 MiB boundary
};

class HugePageMatTest : public ::testing::TestWithParam<HugeCase> {};

TEST_P(HugePageMatTest, HoldsWhatIsWrittenThroughReallocation) {
    const HugeCase& c = GetParam();
    cv::Mat m;
    use_huge_pages(m);
    for (int round = 0; round < 2; ++round) {
        // The second round reallocates at another size, as a recycled tile may.
        const int rows = c.rows + round;
        m.create(rows, c.cols, c.type);
        ASSERT_EQ(m.rows, rows);
        ASSERT_TRUE(m.isContinuous());
        if (c.aligned) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.data) % (std::uintptr_t{2} << 20), 0u);
        cv::Mat expected(rows, c.cols, c.type);
        cv::randu(expected, 0, 255);
        expected.copyTo(m);
        EXPECT_EQ(cv::norm(m, expected, cv::NORM_INF), 0.0);
        // Copies share the buffer; the buffer outlives the original's release.
        cv::Mat shared = m;
        m.release();
        EXPECT_EQ(cv::norm(shared, expected, cv::NORM_INF), 0.0);
        shared.release();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HugePageMatTest,
    ::testing::Values(HugeCase{"Small", 3, 5, CV_8UC1, false}, HugeCase{"JustBelowAHugePage", 1023, 512, CV_32FC1, false},
                      HugeCase{"TilePowerPlane", 1024, 1024, CV_32FC1, true},
                      HugeCase{"OddLarge", 1001, 1003, CV_32FC1, true}, HugeCase{"LargeBytes", 2048, 1500, CV_8UC1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
