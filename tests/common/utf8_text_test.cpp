// The UTF-8 check that guards text from outside before it reaches JSON or file names.

#include <string>

#include <gtest/gtest.h>

#include "common/utf8_text.h"

namespace telmora {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
    std::string escaped;
};

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

// For valid text the escaped form must equal the input, multi-byte characters included, so
// escaping may touch only bytes that break the encoding.
TEST_P(Utf8Text, IsCheckedAndEscapedByteForByte) {
    const auto& c = GetParam();
    EXPECT_EQ(is_utf8(c.text), c.valid);
    EXPECT_EQ(escape_non_utf8(c.text), c.escaped);
}

// A rejected byte turns into a backslash, an x and two uppercase hex digits, so E2 82 at the end
// becomes eight characters. ED A0 80 would decode to U+D800, a surrogate, and F4 90 80 80 to
// U+110000, one past the last code point. Literals such as "M\xE9" "31" are split because a hex
// escape swallows every hex digit after it. The NUL case passes a length, since a plain literal
// would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(Utf8Case{"empty", "", true, ""},
                      Utf8Case{"ascii", "VOYAGER-1", true, "VOYAGER-1"},
                      Utf8Case{"two_three_and_four_bytes", "M\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xAD", true,
                               "M\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xAD"},
                      Utf8Case{"latin1_byte", "M\xE9" "31", false, "M\\xE931"},
                      Utf8Case{"stray_continuation", "A\x80" "B", false, "A\\x80B"},
                      Utf8Case{"truncated_at_end", "A\xE2\x82", false, "A\\xE2\\x82"},
                      Utf8Case{"overlong_slash", "\xC0\xAF", false, "\\xC0\\xAF"},
                      Utf8Case{"overlong_three_bytes", "\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
                      Utf8Case{"above_u10ffff", "\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
                      Utf8Case{"ff_byte", "x\xFF", false, "x\\xFF"},
                      Utf8Case{"nul_inside", std::string("a\0b", 3), true, std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
