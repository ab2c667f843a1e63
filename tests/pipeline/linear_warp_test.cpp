/*
 * Checks that warp_linear_add, which warps a source and adds it onto an accumulator in place,
 * leaves exactly the bytes of the two OpenCV calls in reference(). Each comparison test builds a
 * source, a diagonal transform and a target, takes the expected image from reference(), runs the
 * placement and compares with same_bytes(). The fixed table covers chosen scales and sizes, while
 * the other tests cover random shifts, non-finite values and views into wider batches. The last
 * test covers what linear_warp_supported must refuse. The generators have fixed seeds, so a
 * failing case comes back on every run.
 */
#include "server/pipeline/level0/linear_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace telmora {
namespace {

// The placement must give the very bytes of OpenCV's warp followed by cv::add.
cv::Mat reference(const cv::Mat& source, const cv::Mat& transform, const cv::Mat& accumulator) {
    // Target pixels that no source pixel reaches are zero in `warped`, so the add keeps the
    // accumulator's value there. The accumulator itself is only read.
    cv::Mat warped;
    // Without WARP_INVERSE_MAP the transform maps source to target: with ax 3.7 and bx 1.3, source
    // column 2 lands at 3.7 * 2 + 1.3 = 8.7.
    cv::warpAffine(source, warped, transform, accumulator.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    cv::Mat sum;
    // For byte types cv::add saturates, so 200 + 100 gives 255; a placement that wrapped to 44
    // would fail the comparison.
    cv::add(accumulator, warped, sum);
    return sum;
}

// Compares bits, not values: equal NaNs match, which == would deny, and 0.0 differs from -0.0,
// which == would hide.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r) {
        // Goes row by row because a view's rows lie further apart than their width; the bytes
        // between rows are not compared. elemSize() covers all channels of a pixel.
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

struct Case {
    std::string name;
    int type;
    cv::Size source;
    cv::Size target;
    // Scale and shift per axis: target x = ax * x + bx and target y = ay * y + by.
    double ax, bx, ay, by;
};

TEST(LinearWarpTest, GivesTheBytesOfOpenCvsWarpAndAdd) {
    // Doubles just above 1 are about 2.2e-16 apart, so this sum rounds to the next double after 1.
    // The scale is then not equal to 1.0, though it moves column 1025 by far less than a pixel.
    const double nearOne = 1.0 + 3e-16;
    const Case cases[] = {
        {"batch rows, fractional shifts", CV_32FC1, {1026, 10}, {1024, 14}, nearOne, -0.37, 0.9999999, 2.61},
        {"whole-pixel copy", CV_32FC1, {40, 12}, {40, 12}, 1.0, 0.0, 1.0, 0.0},
        {"source past every edge", CV_32FC1, {30, 8}, {24, 6}, 1.0, -3.5, 1.0, -1.25},
        {"scaled up", CV_32FC1, {17, 5}, {64, 23}, 3.7, 1.3, 4.1, -0.6},
        {"scaled down", CV_32FC1, {90, 40}, {33, 16}, 0.35, 0.2, 0.41, 0.77},
        {"mask rows", CV_8UC1, {1026, 10}, {1024, 14}, nearOne, -0.37, 0.9999999, 2.61},
        {"mask past every edge", CV_8UC1, {30, 8}, {24, 6}, 1.0, -3.5, 1.0, -1.25},
        {"mask scaled", CV_8UC1, {17, 5}, {64, 23}, 3.7, 1.3, 4.1, -0.6},
        {"complex samples", CV_32FC2, {26, 10}, {24, 14}, 1.0, 0.49, 1.0, 1.51},
        {"four byte channels", CV_8UC4, {26, 10}, {24, 14}, 1.02, 0.49, 0.98, 1.51},
    };
    cv::RNG rng(1234);
    for (const auto& c : cases) {
        cv::Mat source(c.source, c.type);
        cv::Mat accumulator(c.target, c.type);
        if (CV_MAT_DEPTH(c.type) == CV_32F) {
            rng.fill(source, cv::RNG::UNIFORM, -120.0, 40.0);
            rng.fill(accumulator, cv::RNG::UNIFORM, -60.0, 60.0);
        } else {
            // The upper bound is exclusive for integer fills, so 256 gives bytes from 0 to 255.
            rng.fill(source, cv::RNG::UNIFORM, 0, 256);
            rng.fill(accumulator, cv::RNG::UNIFORM, 0, 256);
        }
        const cv::Mat transform = (cv::Mat_<double>(2, 3) << c.ax, 0.0, c.bx, 0.0, c.ay, c.by);
        ASSERT_TRUE(linear_warp_supported(source, transform)) << c.name;
        const cv::Mat expected = reference(source, transform, accumulator);
        // warp_linear_add writes into its last argument, so it gets a copy of the accumulator.
        cv::Mat placed = accumulator.clone();
        warp_linear_add(source, transform, placed);
        EXPECT_TRUE(same_bytes(placed, expected)) << c.name;
    }
}

// The usual placement: a batch column per tile column, so every inside column shares one
// fraction and the columns are placed many at a time. Random shifts and sizes cover every
// fraction, sources reaching past each edge, widths that are no multiple of the vector
// width, and views into wider batches; mask values favour 255 as in real batches. IQ
// tiles place complex samples (two float channels).
TEST(LinearWarpTest, GivesOpenCvsBytesForUnitColumnScalesAtRandomShifts) {
    const int types[] = {CV_32FC1, CV_8UC1, CV_32FC2, CV_8UC4, CV_32FC3, CV_8UC2};
    cv::RNG rng(4321);
    // The type repeats every 6 trials and the choice of whole or fractional column shift every 4,
    // so each type meets both kinds of shift. All draws come from one generator: adding or
    // removing a draw changes every later trial.
    for (int trial = 0; trial < 600; ++trial) {
        const int type = types[trial % 6];
        const cv::Size target(rng.uniform(1, 70), rng.uniform(1, 20));
        // The source is up to 6 columns narrower or wider than the target. A target of width 1
        // could give -5 here, hence the floor of 1.
        const cv::Size source(std::max(1, target.width + rng.uniform(-6, 7)), rng.uniform(1, 12));
        const int margin = rng.uniform(0, 5);
        cv::Mat batch(source.height, source.width + 2 * margin, type);
        cv::Mat accumulator(target, type);
        if (CV_MAT_DEPTH(type) == CV_32F) {
            rng.fill(batch, cv::RNG::UNIFORM, -120.0, 40.0);
            rng.fill(accumulator, cv::RNG::UNIFORM, -60.0, 60.0);
        } else {
            rng.fill(batch, cv::RNG::UNIFORM, 0, 256);
            // Walking `data` as one flat run works because a newly allocated cv::Mat has no gaps
            // between rows and this branch has one byte per channel.
            for (int i = 0; i < static_cast<int>(batch.total()) * batch.channels(); ++i) {
                // Three bytes in four become 255 and the rest keep their random value, so many
                // sums with the accumulator saturate.
                if (rng.uniform(0, 4) != 0) batch.data[i] = 255;
            }
            rng.fill(accumulator, cv::RNG::UNIFORM, 0, 256);
        }
        // The view shares the batch's memory. With a margin above 0, real pixels lie just outside
        // its columns, and reading them instead of the zero border would change the result.
        const cv::Mat view = batch(cv::Range::all(), cv::Range(margin, margin + source.width));
        // Whole-pixel shifts half the time, and shifts from well left of to well right of the target.
        const double shiftX = trial % 4 < 2 ? rng.uniform(-8, 9) : rng.uniform(-8.0, 8.0);
        const double shiftY = rng.uniform(-6.0, 6.0);
        const double scaleY = trial % 3 == 0 ? 1.0 : rng.uniform(0.5, 2.0);
        const cv::Mat transform = (cv::Mat_<double>(2, 3) << 1.0, 0.0, shiftX, 0.0, scaleY, shiftY);
        ASSERT_TRUE(linear_warp_supported(view, transform));
        const cv::Mat expected = reference(view, transform, accumulator);
        cv::Mat placed = accumulator.clone();
        warp_linear_add(view, transform, placed);
        ASSERT_TRUE(same_bytes(placed, expected))
            << "trial " << trial << " type " << type << " source " << source << " target " << target << " shift ("
            << shiftX << ", " << shiftY << ") scale " << scaleY;
    }
}

TEST(LinearWarpTest, CarriesInfinitiesAndNansAsOpenCvDoes) {
    // A zero weight times an infinite neighbour is NaN in OpenCV's sums too.
    cv::RNG rng(7);
    cv::Mat source(6, 37, CV_32FC1);
    rng.fill(source, cv::RNG::UNIFORM, -100.0, 0.0);
    // Both special values lie inside the image, so the interpolation of several neighbouring
    // target pixels reads them.
    source.at<float>(2, 5) = -std::numeric_limits<float>::infinity();
    source.at<float>(3, 20) = std::numeric_limits<float>::quiet_NaN();
    // Covers a whole-pixel placement, a fractional one, and a whole-pixel one that pushes the
    // first row and column off the target.
    for (const double shift : {0.0, 0.25, -1.0}) {
        const cv::Mat transform = (cv::Mat_<double>(2, 3) << 1.0, 0.0, shift, 0.0, 1.0, shift);
        cv::Mat accumulator(8, 36, CV_32FC1, cv::Scalar(-3.0f));
        const cv::Mat expected = reference(source, transform, accumulator);
        // Works on the accumulator itself, so reference() has to run before this call.
        warp_linear_add(source, transform, accumulator);
        EXPECT_TRUE(same_bytes(accumulator, expected)) << shift;
    }
}

TEST(LinearWarpTest, PlacesAViewOfTheBatchColumns) {
    // The tiles warp a column range of the batch: a view whose rows are longer than its width.
    cv::RNG rng(99);
    cv::Mat batch(10, 300, CV_32FC1);
    rng.fill(batch, cv::RNG::UNIFORM, -100.0, 0.0);
    batch.at<float>(3, 120) = -std::numeric_limits<float>::infinity();
    // The view is 80 columns wide in rows of 300, and the infinity at batch column 120 is its
    // column 20. Its last column, 79, lands at 79.3 and touches target columns 79 and 80, which is
    // why the target is 81 wide.
    const cv::Mat view = batch(cv::Range::all(), cv::Range(100, 180));
    const cv::Mat transform = (cv::Mat_<double>(2, 3) << 1.0, 0.0, 0.3, 0.0, 1.0, 0.7);
    cv::Mat accumulator = cv::Mat::zeros(12, 81, CV_32FC1);
    const cv::Mat expected = reference(view, transform, accumulator);
    warp_linear_add(view, transform, accumulator);
    EXPECT_TRUE(same_bytes(accumulator, expected));
}

TEST(LinearWarpTest, LeavesCrossTermsAndOtherTypesToOpenCv) {
    const cv::Mat source(4, 4, CV_32FC1, cv::Scalar(1.0f));
    // The 0.1 makes the target column depend on the source row, so columns and rows can no longer
    // be handled separately.
    const cv::Mat rotation = (cv::Mat_<double>(2, 3) << 1.0, 0.1, 0.0, 0.0, 1.0, 0.0);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1.0, 0.0, 0.5, 0.0, 1.0, 0.0);
    EXPECT_FALSE(linear_warp_supported(source, rotation));
    // `shift` has no cross term, so the element type is the only reason left to refuse these two.
    EXPECT_FALSE(linear_warp_supported(cv::Mat(4, 4, CV_64FC1), shift));
    EXPECT_FALSE(linear_warp_supported(cv::Mat(4, 4, CV_16UC1), shift));
    cv::Mat accumulator(4, 4, CV_32FC1);
    // The placement must throw on an unsupported transform, not fall back to OpenCV, so callers
    // ask linear_warp_supported first. The accumulator can stay unfilled for that reason.
    EXPECT_THROW(warp_linear_add(source, rotation, accumulator), std::runtime_error);
}

}  // namespace
}  // namespace telmora
