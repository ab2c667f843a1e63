/*
 * Checks how a region of time, frequency and power compares with another, when it counts as empty,
 * how it is written as text and that copying it leaves its mutex out. It also checks how the three
 * low bits of a direction value are read and how a Bounds becomes a region. The comparison,
 * emptiness, text and direction checks are tables: a row carries the inputs and the expected
 * answers, and one test body runs for each row.
 */
#include "common/portal_bounds.h"

#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/storage/tmc_metadata.h"

namespace telmora {
namespace {

// Rows that leave the power out share -10 to 30, so they differ in time or frequency alone.
PortalBounds region(double t0, double t1, double f0, double f1, double p0 = -10.0, double p1 = 30.0) {
    return PortalBounds(t0, t1, f0, f1, p0, p1);
}

// Equality covers all three ranges, while the other three answers look at time and frequency only.
// With power -10 to 30 against -20 to 40 and the rest alike, a is not equal to b and yet contains
// it.
struct RelationCase {
    const char* name;
    PortalBounds a;
    PortalBounds b;
    bool equal;
    bool same_area;
    bool a_contains_b;
    bool overlaps;
};

class PortalBoundsRelationTest : public ::testing::TestWithParam<RelationCase> {};

TEST_P(PortalBoundsRelationTest, ComparesTimeFrequencyAndPower) {
    const auto& c = GetParam();
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.a.same_area(c.b), c.same_area);
    EXPECT_EQ(c.a.contains(c.b), c.a_contains_b);
    EXPECT_EQ(c.a.overlaps(c.b), c.overlaps);
    EXPECT_EQ(c.b.overlaps(c.a), c.overlaps) << "overlap is symmetric";
}

// NaN equals nothing, itself included, so two regions built alike from it are not equal. They
// still overlap: each ordered comparison with NaN is false, so a check that looks for a gap finds
// none, while one that asks for proof of contact would answer no.
const double kNaN = std::nan("");

// Edges belong to a region: ranges that meet at 10 overlap, while 0-10 and 10.5-20 do not. In
// LargerDoesNotFit b starts at -1, before a does, so it is not contained but still shares 0-5.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortalBoundsRelationTest,
    ::testing::Values(
        RelationCase{"Identical", region(0, 10, 100, 200), region(0, 10, 100, 200), true, true, true, true},
        RelationCase{"PowerOnlyDiffers", region(0, 10, 100, 200, -10, 30), region(0, 10, 100, 200, -20, 40), false,
                     true, true, true},
        RelationCase{"InsideWithEdgesIncluded", region(0, 10, 100, 200), region(0, 5, 150, 200), false, false, true,
                     true},
        RelationCase{"LargerDoesNotFit", region(0, 10, 100, 200), region(-1, 5, 150, 160), false, false, false, true},
        RelationCase{"TouchingInTime", region(0, 10, 100, 200), region(10, 20, 100, 200), false, false, false, true},
        RelationCase{"TouchingInFrequency", region(0, 10, 100, 200), region(0, 10, 200, 300), false, false, false,
                     true},
        RelationCase{"ApartInTime", region(0, 10, 100, 200), region(10.5, 20, 100, 200), false, false, false, false},
        RelationCase{"ApartInFrequency", region(0, 10, 100, 200), region(0, 10, 50, 99), false, false, false, false},
        RelationCase{"NaNNeverEqual", region(kNaN, 10, 100, 200), region(kNaN, 10, 100, 200), false, false, false,
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

struct EmptyCase {
    const char* name;
    PortalBounds bounds;
    bool empty;
};

class PortalBoundsEmptyTest : public ::testing::TestWithParam<EmptyCase> {};

// One range with equal ends is enough, however wide the others are. Reversed ends, such as 10 to
// 0, do not count as empty, so emptiness says nothing about order.
TEST_P(PortalBoundsEmptyTest, ZeroWidthRangeIsEmpty) {
    EXPECT_EQ(GetParam().bounds.is_empty(), GetParam().empty);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortalBoundsEmptyTest,
                         ::testing::Values(EmptyCase{"Default", PortalBounds(), true},
                                           EmptyCase{"Wide", region(0, 10, 100, 200), false},
                                           EmptyCase{"TimePoint", region(5, 5, 0, 1e9, -100, 100), true},
                                           EmptyCase{"FrequencyPoint", region(0, 10, 7, 7), true},
                                           EmptyCase{"PowerPoint", region(0, 10, 100, 200, 3, 3), true},
                                           EmptyCase{"Reversed", region(10, 0, 200, 100, 30, -10), false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    PortalBounds bounds;
    const char* text;
};

class PortalBoundsTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PortalBoundsTextTest, WritesNumbersAsAStreamDoes) {
    EXPECT_EQ(GetParam().bounds.to_string(), GetParam().text);
}

// The text puts frequency before time, unlike the constructor. Six significant digits turn both
// 1755608709.25 and 1755608719.5 into 1.75561e+09, so the text cannot tell these ends apart and is
// no source for reading the values back.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortalBoundsTextTest,
    ::testing::Values(TextCase{"Gigahertz", region(0, 300, 2.5e9, 2.5005e9, -10, 30),
                               "2.5e+09-2.5005e+09 Hz x 0-300 Sec x -10-30 dB"},
                      TextCase{"SixSignificantDigits", region(1755608709.25, 1755608719.5, 1420.40575, 1420.5, -0.5, 0.125),
                               "1420.41-1420.5 Hz x 1.75561e+09-1.75561e+09 Sec x -0.5-0.125 dB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortalBoundsCopyTest, CopiesAndAssignmentsNeverTakeTheMutex) {
    PortalBounds source = region(1, 2, 3, 4, 5, 6);
    PortalBounds target;
    std::lock_guard source_lock(source.mutex);
    std::lock_guard target_lock(target.mutex);

    // Another thread copies from and assigns to regions whose mutexes are held here:
    // if either operation locked, the future would never become ready and the test hang.
    auto done = std::async(std::launch::async, [&] {
        PortalBounds copy(source);
        target = source;
        return copy;
    });
    // get() waits for the other thread, so target is read below only after its assignment is
    // complete.
    const PortalBounds copy = done.get();
    EXPECT_EQ(copy, source);
    EXPECT_EQ(target, source);
    // Both the copy's and the target's own mutexes stay usable and independent.
    EXPECT_FALSE(target.mutex.try_lock());
    // A copy starts with a mutex of its own that nobody holds, so it can be locked at once.
    PortalBounds fresh(copy);
    EXPECT_TRUE(fresh.mutex.try_lock());
    // A mutex must not be destroyed while it is locked.
    fresh.mutex.unlock();
}

struct DirectionCase {
    std::int32_t direction;
    bool vertical;
    bool time_ascending;
    bool freq_ascending;
};

class TimeDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

// A set bit switches its property off: bit 0 vertical, bit 1 ascending time, bit 2 ascending
// frequency. For 5, binary 101, that gives not vertical, time ascending, frequency descending. The
// table holds all eight combinations.
TEST_P(TimeDirectionTest, EachBitIsIndependent) {
    const auto& c = GetParam();
    EXPECT_EQ(TimeDirection::is_vertical(c.direction), c.vertical);
    EXPECT_EQ(TimeDirection::is_time_ascending(c.direction), c.time_ascending);
    EXPECT_EQ(TimeDirection::is_freq_ascending(c.direction), c.freq_ascending);
}

INSTANTIATE_TEST_SUITE_P(All, TimeDirectionTest,
                         ::testing::Values(DirectionCase{0, true, true, true}, DirectionCase{1, false, true, true},
                                           DirectionCase{2, true, false, true}, DirectionCase{3, false, false, true},
                                           DirectionCase{4, true, true, false}, DirectionCase{5, false, true, false},
                                           DirectionCase{6, true, false, false}, DirectionCase{7, false, false, false}));

// The six values all differ, so a swap of two ends or of two ranges would show.
TEST(ToPortalBoundsTest, TakesTheSixValuesInOrder) {
    Bounds bounds;
    bounds.time = {1.5, 2.5};
    bounds.freq = {1e9, 2e9};
    bounds.power = {-40.0, 12.0};
    const PortalBounds region = to_portal_bounds(bounds);
    EXPECT_EQ(region, PortalBounds(1.5, 2.5, 1e9, 2e9, -40.0, 12.0));
}

}  // namespace
}  // namespace telmora
