// The tree's path sums against the same paths summed one by one, and the tree's paths
// against the straight lines they stand for.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "client/signal_search/tree_dedoppler.h"

namespace telmora {
namespace {

// Fills a block with random powers, runs it through TreeDedoppler and compares each sum with a
// plain loop over the same cells, using path_offset for the column in each row. The second test
// holds path_offset itself to a straight line, so together they tie the sums to real drift tracks.
// The tree is used in a fixed order: begin(), all input rows, run(), then sums().
struct Case {
    const char* name;
    std::int64_t rows;
    std::int64_t width;
    std::int64_t max_drift;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TreeSums : public testing::TestWithParam<Case> {};

TEST_P(TreeSums, EqualTheSumsOfEachPath) {
    const Case& c = GetParam();
    // Seeded from the shape so that a failure repeats: 2 rows by 5 columns gives 2005.
    std::mt19937 random(static_cast<std::uint32_t>(c.rows * 1000 + c.width));
    std::uniform_real_distribution<float> power(0.0f, 4.0f);
    std::vector<float> block(static_cast<std::size_t>(c.rows * c.width));
    for (float& cell : block) cell = power(random);

    // Built for seven more columns than begin() is told to use, so the cases also cover a block
    // narrower than the tree's capacity.
    TreeDedoppler tree(c.rows, c.width + 7);
    tree.begin(c.width, c.max_drift);
    for (std::int64_t t = 0; t < c.rows; ++t) std::copy_n(&block[static_cast<std::size_t>(t * c.width)], c.width, tree.input_row(t));
    ASSERT_TRUE(tree.run());

    for (std::int64_t k = 0; k <= c.max_drift; ++k) {
        const float* sums = tree.sums(k);
        // A path from f ends at f + k, which must lie inside the block. With width 17, drift 16
        // has the single start 0, and drifts from 17 up have none.
        for (std::int64_t f = 0; f + k < c.width; ++f) {
            double expected = 0.0;
            for (std::int64_t t = 0; t < c.rows; ++t)
                expected += block[static_cast<std::size_t>(t * c.width + f + TreeDedoppler::path_offset(k, c.rows, t))];
            // The tree sums floats in another order than this loop, so the tolerance is relative
            // to the size of the sum.
            ASSERT_NEAR(sums[f], expected, 1e-5 * expected) << "drift " << k << " start " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, TreeSums,
    testing::Values(Case{"two_rows", 2, 5, 1}, Case{"every_drift", 8, 13, 7}, Case{"narrowed_drift", 16, 40, 5},
                    Case{"narrowed_to_an_odd_drift", 32, 50, 11}, Case{"block_narrower_than_the_drift", 32, 17, 31},
                    Case{"wide_block_past_a_lane", 64, 100, 63}, Case{"steady_only", 16, 9, 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A path starts at its column, ends `drift` columns on, never steps back, and keeps within
// two columns of the straight line between its ends.
TEST(TreePaths, FollowTheStraightLineBetweenTheirEnds) {
    for (const std::int64_t rows : {2, 8, 64, 512, 2048}) {
        for (std::int64_t k = 0; k < rows; ++k) {
            std::int64_t previous = 0;
            for (std::int64_t t = 0; t < rows; ++t) {
                const std::int64_t offset = TreeDedoppler::path_offset(k, rows, t);
                ASSERT_GE(offset, previous) << rows << " rows, drift " << k << ", row " << t;
                // The line runs from 0 in the first row to k in the last. With 8 rows and drift 7
                // it is at column 3 in row 3, so offsets from 1 to 5 pass. The smallest row count
                // is 2, which keeps the divisor above zero.
                ASSERT_LE(std::fabs(static_cast<double>(offset) - static_cast<double>(k * t) / static_cast<double>(rows - 1)),
                          2.0)
                    << rows << " rows, drift " << k << ", row " << t;
                previous = offset;
            }
            ASSERT_EQ(TreeDedoppler::path_offset(k, rows, 0), 0);
            ASSERT_EQ(TreeDedoppler::path_offset(k, rows, rows - 1), k);
        }
    }
}

}  // namespace
}  // namespace telmora
