/*
 * Computes Adler-32 as two running sums modulo a prime, s1 of the bytes and s2 of the successive
 * s1 values, packed as s2 above s1. adler32_update picks the SSSE3 loop when the processor has it
 * and zlib otherwise; both continue from an earlier result, so input can be fed in pieces, in
 * order.
 */
#include "common/png/adler32_checksum.h"

#include <algorithm>

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TELMORA_ADLER32_SSSE3 1
#endif

namespace telmora {

namespace {

// The largest prime below 65536, so each reduced sum fits in 16 bits.
constexpr std::uint32_t kBase = 65521;
// Most bytes after which the unreduced sums still fit in 32 bits.
constexpr std::size_t kMaxRun = 5552;
constexpr std::size_t kBlock = 32;

#if defined(TELMORA_ADLER32_SSSE3)
// 32 bytes per step: the byte sums go to s1; s2 takes each byte weighted by its distance
// from the block's end, plus 32 times s1 as it stood before the block.
__attribute__((target("ssse3"))) std::uint32_t adler32_ssse3(std::uint32_t adler, const std::uint8_t* data,
                                                              std::size_t size) {
    std::uint32_t s1 = adler & 0xffff;
    std::uint32_t s2 = adler >> 16;
    const __m128i tap1 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i tap2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    std::size_t blocks = size / kBlock;
    size -= blocks * kBlock;
    while (blocks > 0) {
        // At most 5552 / 32 = 173 blocks, or 5536 bytes, are summed before the modulo, keeping the
        // 32-bit lanes from wrapping.
        std::size_t n = std::min(blocks, kMaxRun / kBlock);
        blocks -= n;
        // The incoming s1 counts 32 times into s2 for each of the n blocks, so it enters once as
        // s1 * n and shares the multiplication by 32 after the loop.
        __m128i prefix = _mm_set_epi32(0, 0, 0, static_cast<int>(s1 * n));
        __m128i sum2 = _mm_set_epi32(0, 0, 0, static_cast<int>(s2));
        __m128i sum1 = _mm_setzero_si128();
        do {
            const __m128i bytes1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
            const __m128i bytes2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
            // Must come before this block's bytes are added: prefix collects sum1 as it stood at
            // the start of each block.
            prefix = _mm_add_epi32(prefix, sum1);
            sum1 = _mm_add_epi32(sum1, _mm_sad_epu8(bytes1, zero));
            // Weighted pairs reach at most 255 * 32 + 255 * 31 = 16065, so the signed 16-bit step
            // does not saturate; multiplying by ones then widens them to 32 bits.
            sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_maddubs_epi16(bytes1, tap1), ones));
            sum1 = _mm_add_epi32(sum1, _mm_sad_epu8(bytes2, zero));
            sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_maddubs_epi16(bytes2, tap2), ones));
            data += kBlock;
        } while (--n > 0);
        // The shift by 5 is the multiplication by 32.
        sum2 = _mm_add_epi32(sum2, _mm_slli_epi32(prefix, 5));
        // Swapping neighbouring lanes, then halves, gathers the total of all four in the lowest
        // one.
        sum1 = _mm_add_epi32(sum1, _mm_shuffle_epi32(sum1, _MM_SHUFFLE(2, 3, 0, 1)));
        sum1 = _mm_add_epi32(sum1, _mm_shuffle_epi32(sum1, _MM_SHUFFLE(1, 0, 3, 2)));
        s1 += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum1));
        sum2 = _mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(2, 3, 0, 1)));
        sum2 = _mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(1, 0, 3, 2)));
        s2 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum2));
        s1 %= kBase;
        s2 %= kBase;
    }
    // Fewer than 32 bytes left: the sums cannot overflow.
    for (std::size_t i = 0; i < size; ++i) {
        s1 += data[i];
        s2 += s1;
    }
    // From 1, the bytes 1, 2, 3 give s1 = 2, 4, 7 and s2 = 2, 6, 13, so the result is 0x000D0007.
    return (s2 % kBase) << 16 | (s1 % kBase);
}

bool has_ssse3() {
    // The processor is queried once, on the first call, and the answer kept.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}
#endif

}  // namespace

std::uint32_t adler32_update(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
#if defined(TELMORA_ADLER32_SSSE3)
    if (has_ssse3()) return adler32_ssse3(adler, data, size);
#endif
    // adler32_z takes a size_t length, so large sizes are not cut to zlib's unsigned int.
    return static_cast<std::uint32_t>(adler32_z(adler, data, size));
}

}  // namespace telmora
