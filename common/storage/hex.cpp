/*
 * Converts bytes to lower-case hex text and back, the fixed-size functions passing their array's
 * data and length to the general pair.
 */
#include "common/storage/hex.h"

#include <optional>
#include <vector>

namespace telmora {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// An optional is needed because 0 is a valid digit value and cannot also signal a bad character.
std::optional<std::uint8_t> digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::string bytes_to_hex(const std::uint8_t* data, std::size_t size) {
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: the byte 0xa7 becomes 'a' then '7'.
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return text;
}

std::string bytes16_to_hex(const Bytes16& bytes) { return bytes_to_hex(bytes.data(), bytes.size()); }

std::string bytes32_to_hex(const Bytes32& bytes) { return bytes_to_hex(bytes.data(), bytes.size()); }

bool hex_to_bytes(std::string_view text, std::uint8_t* out, std::size_t size) {
    // Checking the length first keeps the indexing below inside the text and rejects odd lengths.
    // Empty text is accepted for size 0.
    if (text.size() != 2 * size) return false;
    // Parse into scratch first so a bad digit late in the text leaves the output untouched.
    std::vector<std::uint8_t> parsed(size);
    for (std::size_t i = 0; i < size; ++i) {
        auto high = digit_value(text[2 * i]);
        auto low = digit_value(text[2 * i + 1]);
        if (!high || !low) return false;
        // Rebuilds the byte from its two digits: "a7" gives 10 << 4 | 7, which is 167.
        parsed[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    std::copy(parsed.begin(), parsed.end(), out);
    return true;
}

bool hex_to_bytes16(std::string_view text, Bytes16& out) { return hex_to_bytes(text, out.data(), out.size()); }

bool hex_to_bytes32(std::string_view text, Bytes32& out) { return hex_to_bytes(text, out.data(), out.size()); }

}  // namespace telmora
