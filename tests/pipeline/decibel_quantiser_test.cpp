// The fast quantisation of linear power to 8-bit pixels gives the bytes of the full
// logarithm: on every rounding boundary of every pixel value, on the floats around each,
// on values that are not positive normal numbers, and for scales far from a tile's.

#include "server/pipeline/pyramid/decibel_quantiser.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "common/constants.h"

namespace telmora {
namespace {

float from_bits(std::uint32_t bits) {
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t bits_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool cpu_has_fast_path() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// Quantises the values with the fast path, in vectors of each width, and with the exact
// one, as one plane of `cols` columns, and returns the first value whose pixels differ
// (empty when none does).
std::string first_difference(double scale, double offset, std::vector<float> values, int cols = 1024) {
    const int rows = static_cast<int>((values.size() + cols - 1) / cols);
    values.resize(static_cast<std::size_t>(rows) * cols, 1.0f);
    const cv::Mat linear(rows, cols, CV_32FC1, values.data());
    cv::Mat exact(rows, cols, CV_8UC1);
    DecibelQuantiser(scale, offset).quantiseExact(linear, exact);
    for (const auto lanes : {DecibelQuantiser::FastLanes::Widest, DecibelQuantiser::FastLanes::Eight}) {
        cv::Mat fast(rows, cols, CV_8UC1);
        DecibelQuantiser(scale, offset, lanes).quantise(linear, fast);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int f = fast.data[i];
            const int e = exact.data[i];
            if (f != e) {
                return fmt::format("{} lanes: value {:.9g} (bits {:08x}): fast {}, exact {}",
                                   lanes == DecibelQuantiser::FastLanes::Eight ? "eight" : "widest", values[i],
                                   bits_of(values[i]), f, e);
            }
        }
    }
    return {};
}

struct Scaling {
    const char* name;
    double scale;
    double offset;
    bool fast = true;  // where the machine has the fast path
};

// Decibel ranges of tiles (scale 255 / (hi - lo), offset -lo * scale) and far beyond them.
const Scaling kScalings[] = {
    {"RangeMinus10To50dB", 255.0 / 60.0, 10.0 * 255.0 / 60.0},
    {"RangeMinus100To0dB", 255.0 / 100.0, 100.0 * 255.0 / 100.0},
    {"Range20To80dB", 255.0 / 60.0, -20.0 * 255.0 / 60.0},
    {"HalfDecibelRange", 255.0 / 0.5, -43.0 * 255.0 / 0.5},
    {"TwoThousandDecibelRange", 255.0 / 2000.0, 1000.0 * 255.0 / 2000.0},
    {"FloatScaleOfATile", static_cast<double>(static_cast<float>(255.0 / 70.0)),
     static_cast<double>(static_cast<float>(10.0 * static_cast<double>(static_cast<float>(255.0 / 70.0))))},
    {"SmallScale", 0.05, 100.0},
    {"HugeScale", 1e3, -43302.0},
    // Unrounded values beyond 2^20: every pixel takes the exact path.
    {"BeyondTheFastPath", 1e4, -3e5, false},
};

class DecibelQuantiserBoundaries : public testing::TestWithParam<Scaling> {};

// For every pixel value m, the floats around the power at which m + 0.5 is reached: the
// boundary between m and m + 1 (and -0.5 and 255.5, where clamping takes over).
TEST_P(DecibelQuantiserBoundaries, EveryBoundaryAndItsNeighboursGiveTheExactPixels) {
    const Scaling& s = GetParam();
    const DecibelQuantiser quantiser(s.scale, s.offset);
    EXPECT_EQ(quantiser.fast(), s.fast && cpu_has_fast_path());
    const double alpha = static_cast<double>(kDecibelFactor) * s.scale;
    constexpr int kNeighbours = 4096;  // on each side, beyond the undecided band of any scaling here
    std::vector<float> values;
    int boundaries = 0;
    for (int m = -1; m <= 255; ++m) {
        const double power = std::exp((m + 0.5 - s.offset) / alpha);
        const auto centre = static_cast<float>(power);
        if (!std::isnormal(centre) || centre <= 0.0f) continue;
        ++boundaries;
        const std::uint32_t bits = bits_of(centre);
        for (int d = -kNeighbours; d <= kNeighbours; ++d) {
            const float v = from_bits(bits + static_cast<std::uint32_t>(d));
            if (std::isnormal(v) && v > 0.0f) values.push_back(v);
        }
    }
    ASSERT_GT(boundaries, 0);
    EXPECT_EQ(first_difference(s.scale, s.offset, values), "");
}

INSTANTIATE_TEST_SUITE_P(Scalings, DecibelQuantiserBoundaries, testing::ValuesIn(kScalings),
                         [](const testing::TestParamInfo<Scaling>& info) { return std::string(info.param.name); });

TEST(DecibelQuantiser, ValuesThatAreNotPositiveNormalNumbersGiveTheExactPixels) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> specials{0.0f,
                                      -0.0f,
                                      -1.0f,
                                      -inf,
                                      inf,
                                      nan,
                                      -nan,
                                      std::numeric_limits<float>::denorm_min(),
                                      from_bits(0x007fffff),
                                      std::numeric_limits<float>::min(),
                                      std::numeric_limits<float>::max(),
                                      1.0f};
    for (const Scaling& s : kScalings) {
        SCOPED_TRACE(s.name);
        // Each special value once in every lane position of the vectors, and in a run's tail.
        std::vector<float> values;
        for (int lane = 0; lane < 33; ++lane) {
            for (const float special : specials) {
                values.insert(values.end(), static_cast<std::size_t>(lane), 3.5f);
                values.push_back(special);
            }
        }
        EXPECT_EQ(first_difference(s.scale, s.offset, values, 37), "");
    }
}

TEST(DecibelQuantiser, PlanesOfEveryPowerGiveTheExactPixels) {
    // Powers spread over every binade a float holds, at any alignment of the rows.
    cv::RNG rng(7);
    std::vector<float> values(1 << 20);
    for (float& v : values) v = from_bits(static_cast<std::uint32_t>(rng.uniform(0x00800000, 0x7f800000)));
    for (const Scaling& s : kScalings) {
        SCOPED_TRACE(s.name);
        for (const int cols : {1024, 1021, 13}) {
            EXPECT_EQ(first_difference(s.scale, s.offset, values, cols), "") << cols << " columns";
        }
    }
}

// The bound the fast path's margins take for its logarithm: 2^-21 |ln v| + 2^-19, against
// the exact logarithm, over every mantissa at the extreme and middle exponents.
TEST(DecibelQuantiser, FastLogarithmStaysWithinItsBound) {
    std::vector<float> values(std::size_t{1} << 23);
    std::vector<float> logs(values.size());
    if (!DecibelQuantiser::fastLog(values.data(), logs.data(), 0)) {
        EXPECT_FALSE(cpu_has_fast_path());
        return;
    }
    double worst = 0.0;
    for (const std::uint32_t exponent : {1u, 64u, 126u, 127u, 128u, 190u, 254u}) {
        for (std::uint32_t m = 0; m < values.size(); ++m) values[m] = from_bits(exponent << 23 | m);
        ASSERT_TRUE(DecibelQuantiser::fastLog(values.data(), logs.data(), static_cast<int>(values.size())));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double exact = std::log(static_cast<double>(values[i]));
            const double bound = 0x1p-21 * std::fabs(exact) + 0x1p-19;
            worst = std::max(worst, std::fabs(logs[i] - exact) / bound);
        }
    }
    EXPECT_LT(worst, 0.25) << "a quarter of the bound leaves room for rounding differences elsewhere";
}

}  // namespace
}  // namespace telmora
