/*
 * Checks how a frequency in hertz is written with a fitting unit, and how seconds since 1970
 * become a date, a time and a combined text in UTC. Both are table tests that compare whole
 * strings.
 */
#include "common/text_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct FrequencyCase {
    const char* name;
    double hz;
    const char* text;
};

class FormatFrequencyTest : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(FormatFrequencyTest, PicksUnitByStrictThresholds) {
    EXPECT_EQ(format_frequency(GetParam().hz), GetParam().text);
}

// The unit follows the value before rounding: 999.9996 is below 1000 and stays in Hz although it
// prints as 1000.000, while exactly 1000 becomes 1.000 kHz. A negative value lies below all
// thresholds and stays in Hz.
INSTANTIATE_TEST_SUITE_P(Values, FormatFrequencyTest,
                         ::testing::Values(FrequencyCase{"RoundsUpWithinHz", 999.9996, "1000.000 Hz"},
                                           FrequencyCase{"ExactKilohertz", 1000.0, "1.000 kHz"},
                                           FrequencyCase{"Megahertz", 1500000.0, "1.500 MHz"},
                                           FrequencyCase{"ExactGigahertz", 1e9, "1.000 GHz"},
                                           FrequencyCase{"NegativeStaysHz", -5.0, "-5.000 Hz"},
                                           FrequencyCase{"HydrogenLine", 1420405751.77, "1.420 GHz"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimeCase {
    const char* name;
    double seconds;
    const char* date;
    const char* time;
    const char* datetime;
};

class FormatTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FormatTimeTest, FormatsInUtcAndTruncates) {
    const auto& c = GetParam();
    EXPECT_EQ(format_date(c.seconds), c.date);
    EXPECT_EQ(format_time(c.seconds), c.time);
    EXPECT_EQ(format_utc_datetime(c.seconds), c.datetime);
}

// Fractions are cut, so .999 still shows second 09, and midnight is 12 AM on the 12-hour clock.
// NaN, infinity and 1e300 have no calendar date and give empty texts.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatTimeTest,
    ::testing::Values(TimeCase{"Epoch", 0.0, "01/01/70", "12:00:00 AM", "1970-01-01 00:00:00 UTC"},
                      TimeCase{"FractionDropped", 1755608709.999, "08/19/25", "01:05:09 PM", "2025-08-19 13:05:09 UTC"},
                      TimeCase{"NotANumber", std::nan(""), "", "", ""},
                      TimeCase{"Infinite", std::numeric_limits<double>::infinity(), "", "", ""},
                      TimeCase{"OutOfRange", 1e300, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
