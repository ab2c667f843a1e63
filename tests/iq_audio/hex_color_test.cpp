#include "client/frontend/iq_proc_sinks/hex_color.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct ParseCase {
    std::string text;
    cv::Scalar colour;  // blue, green, red, alpha
};

TEST(HexColor, ParsesTextsIntoBlueGreenRedAlpha) {
    const std::vector<ParseCase> cases = {
        {"#FF8000", {0, 128, 255, 255}},
        {"#ff800080", {0, 128, 255, 128}},
        {"#0000FF", {255, 0, 0, 255}},
        {"#FFFFFFFF", {255, 255, 255, 255}},
        // Not of an accepted form: opaque black.
        {"", {0, 0, 0, 255}},
        {"FF8000", {0, 0, 0, 255}},
        {"#FFF", {0, 0, 0, 255}},
        {"#FF80001", {0, 0, 0, 255}},
        {"#FF8000FF00", {0, 0, 0, 255}},
        // A field is read up to its first non-digit; no digits give 0 for that channel only.
        {"#1G8000", {0, 128, 1, 255}},
        {"#GG8000", {0, 128, 0, 255}},
        {"#FFGG00", {0, 0, 255, 255}},
        {"#FF8000ZZ", {0, 128, 255, 0}},
        {"null", {0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const cv::Scalar colour = parse_hex_color(c.text);
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(colour[i], c.colour[i]) << "component " << i;
    }
}

struct FormatCase {
    cv::Scalar colour;
    std::string text;
};

TEST(HexColor, FormatsRedGreenBlueAlphaInUpperCase) {
    const std::vector<FormatCase> cases = {
        {{0, 128, 255, 255}, "#FF8000FF"},
        {{0, 128, 255, 128}, "#FF800080"},
        {{255, 255, 255, 255}, "#FFFFFFFF"},
        {{0, 0, 0, 0}, "#00000000"},
        {{10, 11, 12, 13}, "#0C0B0A0D"},
        {{0, 0, 255.9, 255}, "#FF0000FF"},  // truncated
        {{0, 0, 256, 255}, "#1000000FF"},   // not clamped: three digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_hex_color(c.colour), c.text);
    }
}

TEST(HexColor, FormattedTextsParseBack) {
    for (const std::string text : {"#FF8000FF", "#12345678", "#ABCDEF01", "#00000000"}) {
        EXPECT_EQ(format_hex_color(parse_hex_color(text)), text);
    }
    // Lower case and a missing alpha come back in the written form.
    EXPECT_EQ(format_hex_color(parse_hex_color("#a0b0c0")), "#A0B0C0FF");
}

}  // namespace
}  // namespace telmora
