/*
 * Checks where linear_ticks and time_ticks place and label the ticks of a plot axis, which step
 * time_tick_step picks, and how format_utc_time prints a moment. Two tables feed the parameterised
 * suites: each row gives a range and a count and lists the labels expected back, while single
 * tests cover step sizes, a tiny span at a large value, and rounding. The count steers the step
 * and is no hard limit on the ticks: a range of 10 with a count of 5 gives a step of 2 and so six
 * ticks.
 */
#include "common/gui/plot_ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace telmora::gui {
namespace {

std::vector<std::string> labels(const std::vector<PlotTick>& ticks) {
    std::vector<std::string> out;
    for (const PlotTick& tick : ticks) out.push_back(tick.label);
    return out;
}

struct LinearCase {
    const char* name;
    double min;
    double max;
    int max_count;
    std::vector<double> values;
    std::vector<std::string> labels;
};

class LinearTicks : public testing::TestWithParam<LinearCase> {};

TEST_P(LinearTicks, RoundStepsInsideTheRange) {
    const LinearCase& c = GetParam();
    const std::vector<PlotTick> ticks = linear_ticks(c.min, c.max, c.max_count);
    // Stops on a size mismatch, as the loop below indexes c.values by the tick count.
    ASSERT_EQ(ticks.size(), c.values.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i].value, c.values[i], 1e-9) << i;
    EXPECT_EQ(labels(ticks), c.labels);
}

// An ordered comparison with NaN is false, so a plain min >= max test would let this bound
// through; the NotFinite rows expect no ticks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearTicks,
    testing::Values(
        LinearCase{"Units", 0, 10, 5, {0, 2, 4, 6, 8, 10}, {"0", "2", "4", "6", "8", "10"}},
        LinearCase{"Halves", 0, 1, 4, {0, 0.5, 1}, {"0.0", "0.5", "1.0"}},
        LinearCase{"AroundZeroHasNoMinusZero", -1, 1, 4, {-1, -0.5, 0, 0.5, 1}, {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},
        LinearCase{"Frequencies", 1003, 1101, 5, {1020, 1040, 1060, 1080, 1100}, {"1020", "1040", "1060", "1080", "1100"}},
        LinearCase{"Empty", 5, 5, 5, {}, {}},
        LinearCase{"Reversed", 5, 1, 5, {}, {}},
        LinearCase{"NotFinite", kNaN, 1, 5, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeCase {
    const char* name;
    double min;
    double max;
    int max_count;
    // With steps below a day, the first label carries the date and later ones only the time, until
    // a tick starts a new day.
    std::vector<std::string> labels;
};

class TimeTicks : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeTicks, CalendarStepsWithIsoLabels) {
    const TimeCase& c = GetParam();
    const std::vector<PlotTick> ticks = time_ticks(c.min, c.max, c.max_count);
    EXPECT_EQ(labels(ticks), c.labels);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i].value, c.min);
        EXPECT_LE(ticks[i].value, c.max);
        if (i > 0) {
            EXPECT_GT(ticks[i].value, ticks[i - 1].value);
        }
    }
}

// Seconds since 1970 in UTC. 1709641800 is 19787 full days plus 45000 seconds, which is 12:30.
constexpr double k20240305_1230 = 1709641800.0;
constexpr double k20240305_2300 = 1709679600.0;
constexpr double k20231120 = 1700438400.0;
constexpr double k19950601 = 801964800.0;
constexpr double kDay = 86400.0;

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeTicks,
    testing::Values(
        TimeCase{"Milliseconds", k20240305_1230 + 0.0005, k20240305_1230 + 0.0105, 5,
                 {"2024-03-05 12:30:00.002", "12:30:00.004", "12:30:00.006", "12:30:00.008", "12:30:00.010"}},
        TimeCase{"TenMinutes", k20240305_1230, k20240305_1230 + 3600, 6,
                 {"2024-03-05 12:30", "12:40", "12:50", "13:00", "13:10", "13:20", "13:30"}},
        TimeCase{"MidnightRepeatsTheDate", k20240305_2300, k20240305_2300 + 7200, 4,
                 {"2024-03-05 23:00", "23:30", "2024-03-06 00:00", "00:30", "01:00"}},
        TimeCase{"Days", k20231120, k20231120 + 3 * kDay, 4, {"2023-11-20", "2023-11-21", "2023-11-22", "2023-11-23"}},
        TimeCase{"HalfYears", k20231120, k20231120 + 730 * kDay, 6, {"2024-01", "2024-07", "2025-01", "2025-07"}},
        TimeCase{"Decades", k19950601, k19950601 + 30 * 365 * kDay, 5, {"2000", "2010", "2020"}},
        TimeCase{"NotFinite", kNaN, k19950601, 5, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeTicks, StepsGrowFromMillisecondsToYears) {
    EXPECT_DOUBLE_EQ(time_tick_step(0.004, 4), 0.001);
    EXPECT_DOUBLE_EQ(time_tick_step(50.0, 5), 10.0);
    EXPECT_DOUBLE_EQ(time_tick_step(4 * 3600.0, 4), 3600.0);
    // Long steps count 365 days to the year: 200 such years over 4 give 50.
    EXPECT_DOUBLE_EQ(time_tick_step(200 * 365 * kDay, 4), 50 * 365 * kDay);
}

TEST(LinearTicksBounds, ATinySpanFarFromZeroStaysBounded) {
    // Near 1e12 neighbouring doubles lie about 0.00012 apart, and a fifth of this span is less
    // than two such gaps, so tick values are coarsely rounded. Only their number is checked.
    const std::vector<PlotTick> ticks = linear_ticks(1e12, 1e12 + 1e-3, 5);
    EXPECT_LE(ticks.size(), 1001u);
}

TEST(FormatUtcTime, MillisecondsRoundIntoTheNextSecond) {
    EXPECT_EQ(format_utc_time(k20240305_1230 + 0.25), "2024-03-05 12:30:00.250");
    // 12:29:59.9999 rounds up to the full second, and the carry has to run on into the minute.
    EXPECT_EQ(format_utc_time(k20240305_1230 - 0.0001), "2024-03-05 12:30:00.000");
    EXPECT_EQ(format_utc_time(0.0), "1970-01-01 00:00:00.000");
}

}  // namespace
}  // namespace telmora::gui
