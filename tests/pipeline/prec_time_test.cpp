/*
 * Tests PrecTime, a time kept as 64-bit whole seconds plus a double fraction, so that small steps
 * survive next to large second counts. The fraction may be negative or above one, so one time can
 * have several splits; the comparison and text tests check that results follow the full value and
 * not the stored parts. Most tests are tables of cases with one check each. Results that would
 * leave the range of whole seconds must throw.
 */
#include "server/pipeline/raw/prec_time.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace telmora {
namespace {

// Checks the stored split, not just the time: (9, 0.7) fails where (10, -0.3) is expected, though
// both are 9.7.
void expect_parts(const PrecTime& t, std::int64_t seconds, double fraction) {
    EXPECT_EQ(t.seconds, seconds);
    EXPECT_NEAR(t.fraction, fraction, 1e-12);
}

TEST(PrecTime, ConstructionSplitsTowardZero) {
    expect_parts(PrecTime(), 0, 0.0);
    expect_parts(PrecTime(1700000000.25), 1700000000, 0.25);
    const PrecTime negative(-0.5);
    // Whole seconds of 0 cannot carry a sign, so the fraction has to hold the minus.
    expect_parts(negative, 0, -0.5);
    EXPECT_EQ(negative.to_double(), -0.5);
    expect_parts(PrecTime(-2.75), -2, -0.75);
    // The two-part constructor stores its arguments unchanged.
    expect_parts(PrecTime(3, 1.5), 3, 1.5);
}

struct ArithmeticCase {
    const char* name;
    // Computed while the table is built, before the test body runs, so an operation that throws
    // does not belong here.
    PrecTime result;
    std::int64_t seconds;
    double fraction;
};

class PrecTimeArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(PrecTimeArithmetic, GivesParts) {
    expect_parts(GetParam().result, GetParam().seconds, GetParam().fraction);
}

// Adding or subtracting two times brings the fraction back to 0 or above: 10.2 - 5.7 borrows a
// second and gives (4, 0.5). Subtracting a double does not: 0.2 - 3.1 = -2.9 splits toward zero
// into -2 and -0.9, giving (8, -0.9). A real factor must carry the part seconds of the whole ones:
// 3 * 0.5 = 1.5, plus 0.5 * 0.5 = 0.25, gives (1, 0.75).
INSTANTIATE_TEST_SUITE_P(
    Cases, PrecTimeArithmetic,
    ::testing::Values(
        ArithmeticCase{"AddCarries", PrecTime(10, 0.7) + PrecTime(5, 0.3), 16, 0.0},
        ArithmeticCase{"SubtractBorrows", PrecTime(10, 0.2) - PrecTime(5, 0.7), 4, 0.5},
        ArithmeticCase{"AddDoubleCarries", PrecTime(10, 0.75) + 2.5, 13, 0.25},
        ArithmeticCase{"SubtractDoubleLeavesNegativeFraction", PrecTime(10, 0.2) - 0.5, 10, -0.3},
        ArithmeticCase{"SubtractDoubleWholeSeconds", PrecTime(10, 0.2) - 3.1, 8, -0.9},
        ArithmeticCase{"MultiplyKeepsSubSecondOfWholeSeconds", PrecTime(3, 0.5) * 0.5, 1, 0.75},
        ArithmeticCase{"MultiplyByZero", PrecTime(1700000000, 0.9) * 0.0, 0, 0.0},
        ArithmeticCase{"MultiplyByInteger", PrecTime(2, 0.75) * std::int64_t{3}, 8, 0.25},
        ArithmeticCase{"MultiplyByUnsigned", PrecTime(0, 0.001) * std::uint64_t{1500}, 1, 0.5},
        ArithmeticCase{"DivideCarriesFraction", PrecTime(3, 0.0) / 2.0, 1, 0.5},
        ArithmeticCase{"DivideByTime", PrecTime(7, 0.5) / PrecTime(2, 0.0), 3, 0.75},
        ArithmeticCase{"SamplePeriodStaysExact", PrecTime(1700000000, 0.0) + 1.0 / 3e6 * 3e6, 1700000001, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses == and not expect_parts, because rounding may leave the quotient in the lower second, where
// a check of the seconds would fail.
TEST(PrecTime, DivisionIsRightInValue) {
    // 7.5 / 2.5 leaves a fraction a hair below 1 in the lower second: the same time.
    EXPECT_EQ(PrecTime(7, 0.5) / PrecTime(2, 0.5), PrecTime(3.0));
    EXPECT_EQ(PrecTime(1700000000, 0.5) / 0.5, PrecTime(3400000001, 0.0));
}

TEST(PrecTime, PlusAssignChangesInPlace) {
    PrecTime t(1700000000, 0.9);
    // The operator must return the object itself and not a copy; 0.9 + 0.2 also carries into the
    // seconds.
    PrecTime& same = (t += 0.2);
    EXPECT_EQ(&same, &t);
    expect_parts(t, 1700000001, 0.1);
}

TEST(PrecTime, KeepsSampleResolutionAtUnixTimes) {
    // A double alone resolves about 2.4e-7 s at 1.7e9 s; the split value keeps a 1 ns step.
    const PrecTime start(1700000000, 0.0);
    const PrecTime later = start + 1e-9;
    // The tolerance of the comparisons has to stay below 1 ns, or these two times would count as
    // equal.
    EXPECT_TRUE(start < later);
    // Subtracts first and converts afterwards; converting each time to a double first would lose
    // the nanosecond.
    EXPECT_NEAR((later - start).to_double(), 1e-9, 1e-15);
}

TEST(PrecTime, InvalidFactorsAndDivisorsThrow) {
    const PrecTime t(5, 0.5);
    // Compares the whole text because std::overflow_error is also a std::runtime_error and would
    // be caught here too.
    const auto expect_error = [](auto operation, const char* text) {
        try {
            operation();
            FAIL() << "expected " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expect_error([&] { (void)(t * -1.0); }, "PrecTime::operator*(): other < 0");
    expect_error([&] { (void)(t * -1); }, "PrecTime::operator*(): other < 0");
    expect_error([&] { (void)(t / 0.0); }, "PrecTime::operator/(): other <= 0");
    expect_error([&] { (void)(t / -2.0); }, "PrecTime::operator/(): other <= 0");
    expect_error([&] { (void)(t / PrecTime(0, 0.0)); }, "PrecTime::operator/(): other <= 0");
    // The seconds are positive but the full value is -0.5, so the check has to look at both parts.
    expect_error([&] { (void)(t / PrecTime(1, -1.5)); }, "PrecTime::operator/(): other <= 0");
    // NaN is false in every ordered comparison, so a plain `other <= 0` would let it through.
    expect_error([&] { (void)(t / std::numeric_limits<double>::quiet_NaN()); }, "PrecTime::operator/(): other <= 0");
}

// Times whose whole seconds would leave the 64-bit range: refused, never wrapped around.
struct OverflowCase {
    const char* name;
    // Held as a function so that the exception is thrown inside the test's try block and not while
    // the table is built.
    std::function<PrecTime()> operation;
};

class PrecTimeOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(PrecTimeOverflow, IsRefused) {
    try {
        // Reached without an exception, this prints the parts that came out. Only
        // std::overflow_error counts as a refusal; a different exception fails the test.
        const PrecTime wrapped = GetParam().operation();
        FAIL() << "gave " << wrapped.seconds << " + " << wrapped.fraction;
    } catch (const std::overflow_error& e) {
        EXPECT_NE(std::string(e.what()).find("PrecTime"), std::string::npos) << e.what();
    }
}

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min();

// The largest whole second is about 9.22e18. In the carry and borrow cases the seconds alone still
// fit, and only the second moved by the fractions leaves the range: 0.5 + 0.5 at the top, 0.2 -
// 0.5 at the bottom. The largest unsigned factor rounds to 2^64 as a double, and half of that is
// 2^63, one past the top. Dividing 1.7e9 by 1e-300 exceeds even a double and gives infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrecTimeOverflow,
    ::testing::Values(
        OverflowCase{"FromHugeDouble", [] { return PrecTime(1e19); }},
        OverflowCase{"FromNotANumber", [] { return PrecTime(std::numeric_limits<double>::quiet_NaN()); }},
        OverflowCase{"FromInfinity", [] { return PrecTime(-std::numeric_limits<double>::infinity()); }},
        OverflowCase{"AddDoublePastTheTop", [] { return PrecTime(kMaxSeconds, 0.5) + 1.0; }},
        OverflowCase{"AddHugeDouble", [] { return PrecTime(0, 0.0) + 1e300; }},
        OverflowCase{"SubtractDoublePastTheBottom", [] { return PrecTime(kMinSeconds, 0.0) - 1.0; }},
        OverflowCase{"AddTimes", [] { return PrecTime(kMaxSeconds, 0.0) + PrecTime(1, 0.0); }},
        OverflowCase{"AddTimesCarry", [] { return PrecTime(kMaxSeconds, 0.5) + PrecTime(0, 0.5); }},
        OverflowCase{"SubtractTimes", [] { return PrecTime(kMinSeconds, 0.0) - PrecTime(1, 0.0); }},
        OverflowCase{"SubtractTimesBorrow", [] { return PrecTime(kMinSeconds, 0.2) - PrecTime(0, 0.5); }},
        OverflowCase{"MultiplyByReal", [] { return PrecTime(1000000000000000000, 0.0) * 100.0; }},
        OverflowCase{"MultiplyByInteger", [] { return PrecTime(1000000000000000000, 0.0) * 100; }},
        OverflowCase{"MultiplyByHugeUnsigned",
                     [] { return PrecTime(0, 0.5) * std::numeric_limits<std::uint64_t>::max(); }},
        OverflowCase{"DivideByTinyDivisor", [] { return PrecTime(1700000000, 0.0) / 1e-300; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct CompareCase {
    const char* name;
    PrecTime a;
    PrecTime b;
    bool less;
    bool greater;
    // When this is false, `less` and `greater` must be false too: times within the tolerance, such
    // as 5e-13 apart, are equal to all four operators.
    bool different;
};

class PrecTimeCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(PrecTimeCompare, OrdersByFullValueWithTolerance) {
    const auto& c = GetParam();
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_EQ(c.a > c.b, c.greater);
    EXPECT_EQ(c.a != c.b, c.different);
    EXPECT_EQ(c.a == c.b, !c.different);
}

// Comparing the seconds first would get some rows wrong: (3, 1.25) is 4.25 and so later than (4,
// 0.0), and (10, -0.3) is earlier than (9, 0.8).
INSTANTIATE_TEST_SUITE_P(
    Cases, PrecTimeCompare,
    ::testing::Values(
        CompareCase{"EarlierSecond", PrecTime(4, 0.9), PrecTime(5, 0.1), true, false, true},
        CompareCase{"LaterFraction", PrecTime(5, 0.6), PrecTime(5, 0.5), false, true, true},
        CompareCase{"WithinTolerance", PrecTime(5, 0.5), PrecTime(5, 0.5 + 5e-13), false, false, false},
        CompareCase{"NegativeSeconds", PrecTime(-3, 0.5), PrecTime(2, 0.0), true, false, true},
        // (10, 0.2) - 0.5 leaves (10, -0.3): it is 9.7, below (9, 0.8).
        CompareCase{"NegativeFractionFromSubtraction", PrecTime(10, 0.2) - 0.5, PrecTime(9, 0.8), true, false, true},
        CompareCase{"NegativeFractionEqualsNormalised", PrecTime(10, 0.2) - 0.5, PrecTime(9, 0.7), false, false,
                    false},
        CompareCase{"FractionAboveOne", PrecTime(3, 1.25), PrecTime(4, 0.0), false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct AtMostCase {
    PrecTime t;
    double d;
    bool at_most;
};

class PrecTimeAtMost : public ::testing::TestWithParam<AtMostCase> {};

TEST_P(PrecTimeAtMost, ComparesWithPlainSeconds) {
    EXPECT_EQ(GetParam().t <= GetParam().d, GetParam().at_most) << GetParam().t << " <= " << GetParam().d;
}

// Equality counts as at most, and (6, -0.6) is 5.4, so it passes against 5.5. Bounds of 1e300 and
// -1e300 do not fit 64-bit seconds and must be compared without converting them to an integer. A
// NaN bound gives false, as it does for plain doubles.
INSTANTIATE_TEST_SUITE_P(Cases, PrecTimeAtMost,
                         ::testing::Values(AtMostCase{PrecTime(5, 0.9), 5.5, false},
                                           AtMostCase{PrecTime(5, 0.4), 5.5, true},
                                           AtMostCase{PrecTime(5, 0.5), 5.5, true},
                                           AtMostCase{PrecTime(-1, 0.99), 0.0, true},
                                           AtMostCase{PrecTime(-7, 0.0), 0.0, true},
                                           AtMostCase{PrecTime(6, -0.6), 5.5, true},
                                           // Bounds past the range of whole seconds.
                                           AtMostCase{PrecTime(kMaxSeconds, 0.0), 1e300, true},
                                           AtMostCase{PrecTime(kMinSeconds, 0.0), -1e300, false},
                                           AtMostCase{PrecTime(5, 0.0), std::numeric_limits<double>::infinity(), true},
                                           AtMostCase{PrecTime(5, 0.0), std::numeric_limits<double>::quiet_NaN(),
                                                      false}));

struct TextCase {
    PrecTime t;
    const char* text;
};

class PrecTimeText : public ::testing::TestWithParam<TextCase> {};

// to_string() and the fmt formatter must give the same text.
TEST_P(PrecTimeText, WritesFifteenFractionDigits) {
    EXPECT_EQ(GetParam().t.to_string(), GetParam().text);
    EXPECT_EQ(fmt::format("{}", GetParam().t), GetParam().text);
}

// The text shows the full value: (10, -0.3) is written as 9.7, and (0, -0.5) keeps its minus
// although its seconds are 0. Zeros after the point must stay, or 12.000001 would read as 12.1.
INSTANTIATE_TEST_SUITE_P(Cases, PrecTimeText,
                         ::testing::Values(TextCase{PrecTime(1700000000, 0.25), "1700000000.250000000000000"},
                                           TextCase{PrecTime(1700000000, 0.0), "1700000000.000000000000000"},
                                           TextCase{PrecTime(12, 0.000001), "12.000001000000000"},
                                           TextCase{PrecTime(0, -0.5), "-0.500000000000000"},
                                           TextCase{PrecTime(10, 0.2) - 0.5, "9.700000000000000"},
                                           TextCase{PrecTime(-3, 0.0), "-3.000000000000000"}));

}  // namespace
}  // namespace telmora
