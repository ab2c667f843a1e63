#pragma once
// Lower-case hexadecimal text of fixed-size byte values (digests, keys, IVs).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace telmora {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Two lower-case digits per byte, first byte first, no separators.
std::string bytes_to_hex(const std::uint8_t* data, std::size_t size);
std::string bytes16_to_hex(const Bytes16& bytes);
std::string bytes32_to_hex(const Bytes32& bytes);

// Strict parsing: the text must be exactly two hex digits (either case) per byte.
// On any other text nothing is written to the output and false is returned, so a
// key or IV is never left partly filled.
bool hex_to_bytes(std::string_view text, std::uint8_t* out, std::size_t size);
bool hex_to_bytes16(std::string_view text, Bytes16& out);
bool hex_to_bytes32(std::string_view text, Bytes32& out);

}  // namespace telmora
