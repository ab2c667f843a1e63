#pragma once
// A raw deflate stream of a whole buffer with the very bytes of the reference compressor at
// its fastest level with run-length matching (default memory level, 32 KiB window): runs
// of the previous byte (3 to 258) found greedily, a block closed every 16383 symbols, each
// block stored, fixed or dynamic by the same size comparison, the same Huffman codes and
// code-length description. Stored tile planes and their digests therefore stay what they
// are, while the work runs on vector compares, a table histogram and a 64-bit bit buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/png/deflate_huffman_code.h"

namespace telmora {

struct RunLengthSymbolTables;

class RleDeflateEncoder {
public:
    RleDeflateEncoder();
    ~RleDeflateEncoder();
    RleDeflateEncoder(const RleDeflateEncoder&) = delete;
    RleDeflateEncoder& operator=(const RleDeflateEncoder&) = delete;

    // Room `compress` may need for `size` input bytes.
    static std::size_t bound(std::size_t size);

    // Writes the stream for `data` to `out` (at least bound(size) bytes) and returns its
    // length. Returns nothing in the one case this encoder does not model (a block the
    // reference would store after its window has slid past the block's start); the caller
    // then compresses with the general compressor.
    std::optional<std::size_t> compress(const std::uint8_t* data, std::size_t size, std::uint8_t* out);

private:
    struct Run {
        std::uint32_t position;
        std::uint16_t length;
    };
    struct BitSink;

    // Finds the symbols of the block from `start` and counts them; returns where the block
    // ends, with `full` telling whether it holds the most symbols a block may.
    std::size_t parseBlock(const std::uint8_t* data, std::size_t size, std::size_t start, bool& full);
    // Writes the block in its smallest form; false when that form is out of reach.
    bool writeBlock(BitSink& sink, const std::uint8_t* data, std::size_t start, std::size_t end, bool last);
    void writeStored(BitSink& sink, const std::uint8_t* bytes, std::size_t count, bool last) const;
    void writeSymbols(BitSink& sink, const std::uint8_t* data, std::size_t start, std::size_t end,
                      const RunLengthSymbolTables& tables) const;
    void writeTrees(BitSink& sink, int maxBlIndex);
    void countCodeLengths(const DeflateHuffmanCode& code);
    void sendCodeLengths(BitSink& sink, const DeflateHuffmanCode& code) const;

    std::vector<Run> runs_;
    std::array<std::array<std::uint32_t, 256>, 4> literalCounts_{};
    std::array<std::uint16_t, DeflateHuffmanCode::kMaxSymbols> literalFreq_{};
    std::array<std::uint16_t, 30> distanceFreq_{};
    std::array<std::uint16_t, 19> codeLengthFreq_{};
    DeflateHuffmanCode literalCode_;
    DeflateHuffmanCode distanceCode_;
    DeflateHuffmanCode codeLengthCode_;
    std::unique_ptr<RunLengthSymbolTables> dynamicTables_;
};

}  // namespace telmora
