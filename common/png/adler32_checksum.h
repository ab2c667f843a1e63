#pragma once
// The Adler-32 checksum that ends a zlib stream, vectorised where the processor allows,
// so an encoder driving a raw deflate stream can checksum its input while it is in cache.

#include <cstddef>
#include <cstdint>

namespace telmora {

// Continues `adler` (1 for an empty input) over `size` bytes; the same value as zlib's adler32.
std::uint32_t adler32_update(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

}  // namespace telmora
