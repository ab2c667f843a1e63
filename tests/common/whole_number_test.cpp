// Numbers spelt by a whole text, as options give them: accepted only when nothing is left over.

#include "common/whole_number.h"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace telmora {
namespace {

// One text with the answer wanted from each of the three readers; nullopt means that the reader
// must refuse the text.
struct NumberCase {
    const char* name;
    std::string text;
    std::optional<double> real;
    std::optional<std::int64_t> integer;
    std::optional<int> small;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class WholeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, TakesOnlyWhatTheWholeTextSpells) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(whole_double(c.text), c.real);
    EXPECT_EQ(whole_integer(c.text), c.integer);
    EXPECT_EQ(whole_int(c.text), c.small);
}

// The integer readers go by spelling, not value: "-3.5e2" is -350 yet gives them nothing.
// 3000000000 lies above 2147483647, the largest 32-bit int, but fits 64 bits; twenty nines exceed
// 64 bits too and survive only as the double 1e20. 1e999 is past the largest double, about
// 1.8e308, and must be refused rather than turned into infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeNumber,
    testing::Values(NumberCase{"integer", "12", 12.0, 12, 12},
                    NumberCase{"negative", "-7", -7.0, -7, -7},
                    NumberCase{"decimal", "2.5", 2.5, std::nullopt, std::nullopt},
                    NumberCase{"exponent", "-3.5e2", -350.0, std::nullopt, std::nullopt},
                    NumberCase{"empty", "", std::nullopt, std::nullopt, std::nullopt},
                    NumberCase{"word", "ten", std::nullopt, std::nullopt, std::nullopt},
                    NumberCase{"trailing_text", "12abc", std::nullopt, std::nullopt, std::nullopt},
                    NumberCase{"trailing_space", "12 ", std::nullopt, std::nullopt, std::nullopt},
                    NumberCase{"beyond_an_int", "3000000000", 3e9, 3000000000, std::nullopt},
                    NumberCase{"beyond_every_integer", "99999999999999999999", 1e20, std::nullopt,
                               std::nullopt},
                    NumberCase{"beyond_a_double", "1e999", std::nullopt, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// Infinity and not-a-number are spelt in full; a caller that wants finite values checks.
TEST(WholeNumber, InfinityAndNotANumberAreNumbers) {
    // The assertion comes before the dereference because reading an empty optional is undefined.
    // NaN differs even from itself, so it needs isnan and could not be matched by the table's
    // equality check.
    ASSERT_TRUE(whole_double("inf"));
    EXPECT_TRUE(std::isinf(*whole_double("inf")));
    ASSERT_TRUE(whole_double("nan"));
    EXPECT_TRUE(std::isnan(*whole_double("nan")));
}

}  // namespace
}  // namespace telmora
