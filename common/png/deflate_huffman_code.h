#pragma once
// Huffman codes of one deflate block built exactly as the tile planes' reference compressor
// builds them: a binary heap ordered by frequency with ties going to the shallower subtree,
// lengths over the limit moved down the tree in its fixed order, then canonical codes. Any
// other optimal code would give the same size but not the same bytes.

#include <array>
#include <cstdint>

namespace telmora {

class DeflateHuffmanCode {
public:
    // The most symbols of any deflate alphabet (literal/length: 286).
    static constexpr int kMaxSymbols = 286;

    // Builds lengths and codes from `freq` (the alphabet's `symbols` counts; it may be
    // updated, as symbols are forced in so at least two codes exist). `extraBits` gives each
    // symbol from `extraBase` on its extra bits; `staticLengths`, when given, are the fixed
    // code's lengths so the fixed block's size is summed alongside.
    void build(std::uint16_t* freq, int symbols, int maxLength, const std::uint8_t* extraBits, int extraBase,
               const std::uint8_t* staticLengths);

    // Bits the symbols of the block take with this code, extra bits included.
    std::uint64_t dynamicBits() const { return dynamicBits_; }
    // Bits they take with the fixed code (only when built with fixed lengths).
    std::uint64_t staticBits() const { return staticBits_; }
    // Highest symbol with a code.
    int maxCode() const { return maxCode_; }
    std::uint8_t length(int symbol) const { return length_[static_cast<std::size_t>(symbol)]; }
    // Bit-reversed code, ready to go into an LSB-first bit stream.
    std::uint16_t code(int symbol) const { return code_[static_cast<std::size_t>(symbol)]; }
    const std::uint8_t* lengths() const { return length_.data(); }
    const std::uint16_t* codes() const { return code_.data(); }

private:
    static constexpr int kHeapSize = 2 * kMaxSymbols + 1;
    static constexpr int kMaxBits = 15;

    // Heap entries carry their node's key above the node number, so that the sifting
    // compares keys without looking them up.
    static constexpr int kNodeBits = 16;
    std::uint64_t entry(int node) const {
        return std::uint64_t{key_[static_cast<std::size_t>(node)]} << kNodeBits | static_cast<std::uint64_t>(node);
    }
    static constexpr std::uint64_t kSentinel = ~std::uint64_t{0};
    static int node(std::uint64_t entry) { return static_cast<int>(entry & ((1u << kNodeBits) - 1)); }
    void siftDown(int k);

    // Frequency << 8 | depth of every node.
    std::array<std::uint32_t, kHeapSize> key_{};
    std::array<std::uint16_t, kHeapSize> parent_{};
    std::array<std::uint8_t, kHeapSize> nodeLength_{};
    std::array<std::uint64_t, kHeapSize + 2> queue_{};  // the heap, from index 1, then a sentinel
    std::array<int, kHeapSize + 1> heap_{};             // nodes in the order they left the heap
    int heapLength_ = 0;
    std::array<std::uint8_t, kMaxSymbols> length_{};
    std::array<std::uint16_t, kMaxSymbols> code_{};
    int maxCode_ = -1;
    std::uint64_t dynamicBits_ = 0;
    std::uint64_t staticBits_ = 0;
};

}  // namespace telmora
