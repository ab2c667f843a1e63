#include "common/png/rle_deflate_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telmora {

static_assert(std::endian::native == std::endian::little, "the bit sink stores its word little-endian");

namespace {

constexpr int kLiterals = 256;
constexpr int kEndOfBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLiteralSymbols = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDistanceSymbols = 30;
constexpr int kCodeLengthSymbols = 19;
constexpr int kMinRun = 3;
constexpr int kMaxRun = 258;
// Symbols a block holds before it is closed: one less than the 16 Ki symbol buffer of the
// default memory level.
constexpr std::size_t kBlockSymbols = 16383;
// The longest block whose start the reference's 32 KiB window always still holds (window
// size less its look-ahead reserve); longer blocks are never stored by it.
constexpr std::size_t kStorableSpan = 32768 - 262;
constexpr int kRepeatPrevious = 16;
constexpr int kRepeatZero3 = 17;
constexpr int kRepeatZero11 = 18;

constexpr std::uint8_t kLengthBase[kLengthCodes] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20, 24,
                                                   28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 255};
constexpr std::uint8_t kLengthExtra[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistanceExtra[kDistanceSymbols] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthExtra[kCodeLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order code-length code lengths are sent in, rarely used ones last so they can be cut.
constexpr std::uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

std::uint32_t reverse_bits(std::uint32_t value, int length) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i, value >>= 1) reversed = (reversed << 1) | (value & 1);
    return reversed;
}

// Length code (0..28) of each run length less three.
struct LengthCodes {
    std::array<std::uint8_t, 256> code{};
    LengthCodes() {
        for (int c = 0; c < kLengthCodes; ++c) {
            const int first = kLengthBase[c];
            const int last = c + 1 < kLengthCodes ? kLengthBase[c + 1] - 1 : 255;
            for (int lc = first; lc <= std::min(last, first + (1 << kLengthExtra[c]) - 1); ++lc)
                code[static_cast<std::size_t>(lc)] = static_cast<std::uint8_t>(c);
        }
        // Length 258 has its own code even though code 27's extra bits could reach it.
        code[255] = 28;
    }
};

const LengthCodes& length_codes() {
    static const LengthCodes codes;
    return codes;
}

// The fixed code's lengths (literal/length alphabet, then distances).
struct FixedLengths {
    std::array<std::uint8_t, 288> literal{};
    std::array<std::uint8_t, kDistanceSymbols> distance{};
    FixedLengths() {
        for (int n = 0; n < 288; ++n) literal[static_cast<std::size_t>(n)] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        distance.fill(5);
    }
};

const FixedLengths& fixed_lengths() {
    static const FixedLengths lengths;
    return lengths;
}

}  // namespace

// Ready-made bit patterns of one block's code: a literal's code and length packed as
// code | length << 16; a run's length code, extra bits and the distance-one code in one word.
struct RunLengthSymbolTables {
    std::array<std::uint32_t, 256> literal{};
    std::array<std::uint64_t, 256> runBits{};
    std::array<std::uint8_t, 256> runLength{};
    std::uint32_t endOfBlock = 0;
    int longestLiteral = 0;

    void fill(const std::uint8_t* literalLengths, const std::uint16_t* literalCodes, std::uint8_t distanceLength,
              std::uint16_t distanceCode) {
        longestLiteral = 0;
        for (int n = 0; n < kLiterals; ++n) {
            literal[static_cast<std::size_t>(n)] =
                literalCodes[n] | static_cast<std::uint32_t>(literalLengths[n]) << 16;
            longestLiteral = std::max<int>(longestLiteral, literalLengths[n]);
        }
        endOfBlock = literalCodes[kEndOfBlock] | static_cast<std::uint32_t>(literalLengths[kEndOfBlock]) << 16;
        const LengthCodes& codes = length_codes();
        for (int lc = 0; lc < 256; ++lc) {
            const int c = codes.code[static_cast<std::size_t>(lc)];
            const int symbol = kLiterals + 1 + c;
            std::uint64_t bits = literalCodes[symbol];
            int length = literalLengths[symbol];
            bits |= static_cast<std::uint64_t>(lc - kLengthBase[c]) << length;
            length += kLengthExtra[c];
            bits |= static_cast<std::uint64_t>(distanceCode) << length;
            length += distanceLength;
            runBits[static_cast<std::size_t>(lc)] = bits;
            runLength[static_cast<std::size_t>(lc)] = static_cast<std::uint8_t>(length);
        }
    }
};

namespace {

const RunLengthSymbolTables& fixed_tables() {
    static const RunLengthSymbolTables tables = [] {
        const FixedLengths& lengths = fixed_lengths();
        std::array<int, 16> count{};
        for (std::uint8_t len : lengths.literal) ++count[len];
        std::array<std::uint32_t, 16> next{};
        std::uint32_t code = 0;
        for (int bits = 1; bits < 16; ++bits) {
            code = (code + static_cast<std::uint32_t>(count[static_cast<std::size_t>(bits) - 1])) << 1;
            next[static_cast<std::size_t>(bits)] = code;
        }
        next[0] = 0;
        std::array<std::uint16_t, 288> codes{};
        for (int n = 0; n < 288; ++n) {
            const int len = lengths.literal[static_cast<std::size_t>(n)];
            codes[static_cast<std::size_t>(n)] = static_cast<std::uint16_t>(reverse_bits(next[static_cast<std::size_t>(len)]++, len));
        }
        RunLengthSymbolTables t;
        t.fill(lengths.literal.data(), codes.data(), 5, 0);
        return t;
    }();
    return tables;
}

// First position p in [from, limit) where a run can start: the byte before p repeated at
// p, p + 1 and p + 2. `limit` is at most size - 2. Returns `limit` when there is none.
std::size_t next_run_start(const std::uint8_t* data, std::size_t from, std::size_t limit) {
    std::size_t p = std::max<std::size_t>(from, 1);
#if defined(__SSE2__)
    for (; p + 16 <= limit; p += 16) {
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p - 1));
        const __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
        const __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 1));
        const __m128i at2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 2));
        const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(before, at0), _mm_cmpeq_epi8(before, at1)),
                                           _mm_cmpeq_epi8(before, at2));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(same));
        if (mask != 0) return p + static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    for (; p < limit; ++p) {
        const std::uint8_t b = data[p - 1];
        if (data[p] == b && data[p + 1] == b && data[p + 2] == b) return p;
    }
    return limit;
}

// How many bytes from p repeat the byte before p, at most `most`.
std::size_t run_length(const std::uint8_t* data, std::size_t p, std::size_t most) {
    const std::uint8_t b = data[p - 1];
    std::size_t n = 0;
#if defined(__SSE2__)
    const __m128i value = _mm_set1_epi8(static_cast<char>(b));
    for (; n + 16 <= most; n += 16) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + n));
        const unsigned differ = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(at, value))) & 0xffffu;
        if (differ != 0) return n + static_cast<std::size_t>(std::countr_zero(differ));
    }
#endif
    while (n < most && data[p + n] == b) ++n;
    return n;
}

}  // namespace

// An LSB-first bit stream through a 64-bit word: codes are or-ed in and whole bytes stored
// eight at a time, so the output needs 8 bytes of slack beyond the stream.
struct RleDeflateEncoder::BitSink {
    std::uint8_t* out;
    std::uint64_t word = 0;
    int count = 0;

    void put(std::uint64_t bits, int length) {
        word |= bits << count;
        count += length;
    }
    // Leaves fewer than 8 bits pending; at most 56 bits may be pending before.
    void flush() {
        std::memcpy(out, &word, sizeof(word));
        out += count >> 3;
        word >>= count & 56;
        count &= 7;
    }
    void putFlushed(std::uint64_t bits, int length) {
        put(bits, length);
        flush();
    }
    // Pads to a byte boundary.
    void align() {
        flush();
        if (count > 0) {
            *out++ = static_cast<std::uint8_t>(word);
            word = 0;
            count = 0;
        }
    }
};

RleDeflateEncoder::RleDeflateEncoder() : dynamicTables_(std::make_unique<RunLengthSymbolTables>()) {}

RleDeflateEncoder::~RleDeflateEncoder() = default;

std::size_t RleDeflateEncoder::bound(std::size_t size) {
    // A block never takes more than its stored form (5 bytes of framing); every block but
    // the last holds at least one byte per symbol.
    return size + 5 * (size / kBlockSymbols + 2) + 64;
}

std::size_t RleDeflateEncoder::parseBlock(const std::uint8_t* data, std::size_t size, std::size_t start,
                                          bool& full) {
    runs_.clear();
    for (auto& counts : literalCounts_) counts.fill(0);
    std::size_t runCount[256] = {};
    std::size_t budget = kBlockSymbols;
    const std::size_t limit = size >= 2 ? size - 2 : 0;
    std::size_t pos = start;
    auto count_literals = [this, data](std::size_t from, std::size_t to) {
        std::uint32_t* c0 = literalCounts_[0].data();
        std::uint32_t* c1 = literalCounts_[1].data();
        std::uint32_t* c2 = literalCounts_[2].data();
        std::uint32_t* c3 = literalCounts_[3].data();
        std::size_t i = from;
        for (; i + 8 <= to; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, data + i, sizeof(w));
            ++c0[w & 0xff];
            ++c1[(w >> 8) & 0xff];
            ++c2[(w >> 16) & 0xff];
            ++c3[(w >> 24) & 0xff];
            ++c0[(w >> 32) & 0xff];
            ++c1[(w >> 40) & 0xff];
            ++c2[(w >> 48) & 0xff];
            ++c3[w >> 56];
        }
        for (; i < to; ++i) ++c0[data[i]];
    };
    std::size_t end = size;
    while (pos < size) {
        // Runs are looked for only as far as the block can reach.
        const std::size_t scanEnd = std::min(limit, pos + budget);
        const std::size_t runAt = pos < scanEnd ? next_run_start(data, pos, scanEnd) : scanEnd;
        const bool runFound = runAt < scanEnd;
        const std::size_t literalsUntil = runFound ? runAt : std::min(size, pos + budget);
        count_literals(pos, literalsUntil);
        budget -= literalsUntil - pos;
        pos = literalsUntil;
        if (budget == 0 || !runFound) {
            end = pos;
            break;
        }
        const std::size_t length = run_length(data, pos, std::min<std::size_t>(kMaxRun, size - pos));
        runs_.push_back(Run{static_cast<std::uint32_t>(pos), static_cast<std::uint16_t>(length)});
        ++runCount[length - kMinRun];
        pos += length;
        if (--budget == 0) {
            end = pos;
            break;
        }
    }
    full = budget == 0;
    if (!full) end = size;

    literalFreq_.fill(0);
    for (int n = 0; n < kLiterals; ++n) {
        const auto u = static_cast<std::size_t>(n);
        literalFreq_[u] = static_cast<std::uint16_t>(literalCounts_[0][u] + literalCounts_[1][u] + literalCounts_[2][u] +
                                                     literalCounts_[3][u]);
    }
    literalFreq_[kEndOfBlock] = 1;
    const LengthCodes& codes = length_codes();
    for (int lc = 0; lc < 256; ++lc)
        literalFreq_[static_cast<std::size_t>(kLiterals + 1 + codes.code[static_cast<std::size_t>(lc)])] +=
            static_cast<std::uint16_t>(runCount[lc]);
    distanceFreq_.fill(0);
    distanceFreq_[0] = static_cast<std::uint16_t>(runs_.size());
    return end;
}

namespace {

// Walks a code's lengths as the code-length alphabet spells them: runs of a repeated length
// as 16, runs of zeros as 17 or 18, the rest as themselves. `emit(symbol, extra, extraBits)`
// gets each symbol with the value of its extra bits; counting and sending share this walk,
// so the frequencies that shape the code-length code are those of the symbols sent.
template <typename Emit>
void for_each_code_length_symbol(const DeflateHuffmanCode& code, Emit emit) {
    const int maxCode = code.maxCode();
    int previous = -1;
    int next = code.length(0);
    int count = 0;
    int maxCount = next == 0 ? 138 : 7;
    int minCount = next == 0 ? 3 : 4;
    for (int n = 0; n <= maxCode; ++n) {
        const int current = next;
        next = n < maxCode ? code.length(n + 1) : -1;
        if (++count < maxCount && current == next) continue;
        if (count < minCount) {
            do emit(current, 0, 0);
            while (--count != 0);
        } else if (current != 0) {
            if (current != previous) {
                emit(current, 0, 0);
                --count;
            }
            emit(kRepeatPrevious, count - 3, 2);
        } else if (count <= 10) {
            emit(kRepeatZero3, count - 3, 3);
        } else {
            emit(kRepeatZero11, count - 11, 7);
        }
        count = 0;
        previous = current;
        if (next == 0) {
            maxCount = 138;
            minCount = 3;
        } else if (current == next) {
            maxCount = 6;
            minCount = 3;
        } else {
            maxCount = 7;
            minCount = 4;
        }
    }
}

}  // namespace

void RleDeflateEncoder::countCodeLengths(const DeflateHuffmanCode& code) {
    for_each_code_length_symbol(code, [&](int symbol, int, int) { ++codeLengthFreq_[static_cast<std::size_t>(symbol)]; });
}

void RleDeflateEncoder::sendCodeLengths(BitSink& sink, const DeflateHuffmanCode& code) const {
    for_each_code_length_symbol(code, [&](int symbol, int extra, int extraBits) {
        sink.putFlushed(codeLengthCode_.code(symbol), codeLengthCode_.length(symbol));
        if (extraBits != 0) sink.putFlushed(static_cast<std::uint64_t>(extra), extraBits);
    });
}

void RleDeflateEncoder::writeTrees(BitSink& sink, int maxBlIndex) {
    sink.putFlushed(static_cast<std::uint64_t>(literalCode_.maxCode() + 1 - 257), 5);
    sink.putFlushed(static_cast<std::uint64_t>(distanceCode_.maxCode()), 5);
    sink.putFlushed(static_cast<std::uint64_t>(maxBlIndex + 1 - 4), 4);
    for (int rank = 0; rank <= maxBlIndex; ++rank) sink.putFlushed(codeLengthCode_.length(kCodeLengthOrder[rank]), 3);
    sendCodeLengths(sink, literalCode_);
    sendCodeLengths(sink, distanceCode_);
}

void RleDeflateEncoder::writeStored(BitSink& sink, const std::uint8_t* bytes, std::size_t count, bool last) const {
    sink.put(last ? 1 : 0, 3);
    sink.align();
    const auto length = static_cast<std::uint16_t>(count);
    const auto complement = static_cast<std::uint16_t>(~length);
    sink.out[0] = static_cast<std::uint8_t>(length);
    sink.out[1] = static_cast<std::uint8_t>(length >> 8);
    sink.out[2] = static_cast<std::uint8_t>(complement);
    sink.out[3] = static_cast<std::uint8_t>(complement >> 8);
    sink.out += 4;
    if (count != 0) std::memcpy(sink.out, bytes, count);
    sink.out += count;
}

void RleDeflateEncoder::writeSymbols(BitSink& sink, const std::uint8_t* data, std::size_t start, std::size_t end,
                                     const RunLengthSymbolTables& tables) const {
    const std::uint32_t* literal = tables.literal.data();
    // Four literals of at most 14 bits fit beside the 7 bits a flush may leave.
    const bool fourAtOnce = tables.longestLiteral <= 14;
    auto literals = [&](const std::uint8_t* from, const std::uint8_t* to) {
        std::uint64_t word = sink.word;
        int count = sink.count;
        std::uint8_t* out = sink.out;
        auto put = [&](std::uint32_t entry) {
            word |= static_cast<std::uint64_t>(entry & 0xffffu) << count;
            count += static_cast<int>(entry >> 16);
        };
        auto flush = [&] {
            std::memcpy(out, &word, sizeof(word));
            out += count >> 3;
            word >>= count & 56;
            count &= 7;
        };
        if (fourAtOnce) {
            for (; to - from >= 4; from += 4) {
                put(literal[from[0]]);
                put(literal[from[1]]);
                put(literal[from[2]]);
                put(literal[from[3]]);
                flush();
            }
        } else {
            for (; to - from >= 3; from += 3) {
                put(literal[from[0]]);
                put(literal[from[1]]);
                put(literal[from[2]]);
                flush();
            }
        }
        for (; from < to; ++from) {
            put(literal[*from]);
            flush();
        }
        sink.word = word;
        sink.count = count;
        sink.out = out;
    };
    const std::uint8_t* p = data + start;
    for (const Run& run : runs_) {
        literals(p, data + run.position);
        const auto lc = static_cast<std::size_t>(run.length - kMinRun);
        sink.putFlushed(tables.runBits[lc], tables.runLength[lc]);
        p = data + run.position + run.length;
    }
    literals(p, data + end);
    sink.putFlushed(tables.endOfBlock & 0xffffu, static_cast<int>(tables.endOfBlock >> 16));
}

bool RleDeflateEncoder::writeBlock(BitSink& sink, const std::uint8_t* data, std::size_t start, std::size_t end,
                                   bool last) {
    const FixedLengths& fixed = fixed_lengths();
    literalCode_.build(literalFreq_.data(), kLiteralSymbols, 15, kLengthExtra, kLiterals + 1, fixed.literal.data());
    distanceCode_.build(distanceFreq_.data(), kDistanceSymbols, 15, kDistanceExtra, 0, fixed.distance.data());
    codeLengthFreq_.fill(0);
    countCodeLengths(literalCode_);
    countCodeLengths(distanceCode_);
    codeLengthCode_.build(codeLengthFreq_.data(), kCodeLengthSymbols, 7, kCodeLengthExtra, 0, nullptr);
    // Code-length code lengths are sent in a fixed order; trailing zeros are cut, down to four.
    int maxBlIndex = kCodeLengthSymbols - 1;
    for (; maxBlIndex >= 3; --maxBlIndex) {
        if (codeLengthCode_.length(kCodeLengthOrder[maxBlIndex]) != 0) break;
    }
    const std::uint64_t dynamicBits = literalCode_.dynamicBits() + distanceCode_.dynamicBits() +
                                      codeLengthCode_.dynamicBits() + 3 * (static_cast<std::uint64_t>(maxBlIndex) + 1) +
                                      5 + 5 + 4;
    const std::uint64_t staticBits = literalCode_.staticBits() + distanceCode_.staticBits();
    // Sizes in bytes with the 3 header bits, rounded up; the smaller of the two codes wins.
    std::uint64_t bestBytes = (dynamicBits + 3 + 7) >> 3;
    const std::uint64_t staticBytes = (staticBits + 3 + 7) >> 3;
    if (staticBytes <= bestBytes) bestBytes = staticBytes;
    const std::size_t storedBytes = end - start;
    if (storedBytes + 4 <= bestBytes) {
        if (storedBytes > kStorableSpan) return false;
        writeStored(sink, data + start, storedBytes, last);
    } else if (staticBytes == bestBytes) {
        sink.putFlushed(2u | (last ? 1u : 0u), 3);
        writeSymbols(sink, data, start, end, fixed_tables());
    } else {
        sink.putFlushed(4u | (last ? 1u : 0u), 3);
        writeTrees(sink, maxBlIndex);
        dynamicTables_->fill(literalCode_.lengths(), literalCode_.codes(), distanceCode_.length(0), distanceCode_.code(0));
        writeSymbols(sink, data, start, end, *dynamicTables_);
    }
    return true;
}

std::optional<std::size_t> RleDeflateEncoder::compress(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    BitSink sink{out};
    std::size_t start = 0;
    for (;;) {
        bool full = false;
        const std::size_t end = parseBlock(data, size, start, full);
        // A full block is closed at once; the end of the data then still gets a last
        // (possibly empty) block of its own.
        const bool last = !full;
        if (!writeBlock(sink, data, start, end, last)) return std::nullopt;
        if (last) break;
        start = end;
    }
    sink.align();
    return static_cast<std::size_t>(sink.out - out);
}

}  // namespace telmora
