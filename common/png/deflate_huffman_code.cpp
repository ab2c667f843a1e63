#include "common/png/deflate_huffman_code.h"

#include <algorithm>

namespace telmora {

// Heap order: lower frequency first; on equal frequency the node of smaller or equal depth.
// Both sit in one key (frequency above, depth in the low byte), so one compare decides.
void DeflateHuffmanCode::siftDown(int k) {
    std::uint64_t* queue = queue_.data();
    const std::uint64_t entry = queue[k];
    const std::uint64_t entryKey = entry >> kNodeBits;
    int child = k << 1;
    while (child <= heapLength_) {
        // The entry after the heap's last is a sentinel no key reaches, so the right child
        // is taken without a test of the heap's length (and without a branch).
        child += static_cast<int>((queue[child + 1] >> kNodeBits) <= (queue[child] >> kNodeBits));
        if (entryKey <= (queue[child] >> kNodeBits)) break;
        queue[k] = queue[child];
        k = child;
        child <<= 1;
    }
    queue[k] = entry;
}

void DeflateHuffmanCode::build(std::uint16_t* freq, int symbols, int maxLength, const std::uint8_t* extraBits,
                               int extraBase, const std::uint8_t* staticLengths) {
    dynamicBits_ = 0;
    staticBits_ = 0;
    heapLength_ = 0;
    // Leaves sit in the heap from index 1; the nodes taken out are kept from the top down.
    int heapMax = kHeapSize;
    maxCode_ = -1;
    for (int n = 0; n < symbols; ++n) {
        const auto un = static_cast<std::size_t>(n);
        length_[un] = 0;
        key_[un] = static_cast<std::uint32_t>(freq[n]) << 8;
        if (freq[n] != 0) {
            queue_[static_cast<std::size_t>(++heapLength_)] = entry(n);
            maxCode_ = n;
        }
    }
    // A decoder needs at least two codes: unused low symbols get a count of one. Their
    // cost is taken out again, as they are never sent.
    while (heapLength_ < 2) {
        const int node = maxCode_ < 2 ? ++maxCode_ : 0;
        freq[node] = 1;
        key_[static_cast<std::size_t>(node)] = 1u << 8;
        queue_[static_cast<std::size_t>(++heapLength_)] = entry(node);
        dynamicBits_ -= 1;
        if (staticLengths != nullptr) staticBits_ -= staticLengths[node];
    }
    queue_[static_cast<std::size_t>(heapLength_ + 1)] = kSentinel;
    for (int k = heapLength_ / 2; k >= 1; --k) siftDown(k);

    // Join the two least frequent nodes until one tree is left.
    int next = symbols;
    do {
        const int least = node(queue_[1]);
        queue_[1] = queue_[static_cast<std::size_t>(heapLength_)];
        queue_[static_cast<std::size_t>(heapLength_--)] = kSentinel;
        siftDown(1);
        const int second = node(queue_[1]);
        heap_[static_cast<std::size_t>(--heapMax)] = least;
        heap_[static_cast<std::size_t>(--heapMax)] = second;
        const auto un = static_cast<std::size_t>(next);
        const std::uint32_t a = key_[static_cast<std::size_t>(least)];
        const std::uint32_t b = key_[static_cast<std::size_t>(second)];
        key_[un] = ((a >> 8) + (b >> 8)) << 8 | (std::max(a & 0xffu, b & 0xffu) + 1);
        parent_[static_cast<std::size_t>(least)] = static_cast<std::uint16_t>(next);
        parent_[static_cast<std::size_t>(second)] = static_cast<std::uint16_t>(next);
        queue_[1] = entry(next++);
        siftDown(1);
    } while (heapLength_ >= 2);
    heap_[static_cast<std::size_t>(--heapMax)] = node(queue_[1]);

    // Depths from the root down, capped at the limit; the cap is repaired below.
    std::array<int, kMaxBits + 1> count{};
    int overflow = 0;
    nodeLength_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(heapMax)])] = 0;
    int h = heapMax + 1;
    for (; h < kHeapSize; ++h) {
        const int n = heap_[static_cast<std::size_t>(h)];
        int bits = nodeLength_[parent_[static_cast<std::size_t>(n)]] + 1;
        if (bits > maxLength) {
            bits = maxLength;
            ++overflow;
        }
        nodeLength_[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(bits);
        if (n > maxCode_) continue;  // an inner node
        length_[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(bits);
        ++count[static_cast<std::size_t>(bits)];
        const int extra = n >= extraBase ? extraBits[n - extraBase] : 0;
        dynamicBits_ += static_cast<std::uint64_t>(freq[n]) * static_cast<std::uint64_t>(bits + extra);
        if (staticLengths != nullptr)
            staticBits_ += static_cast<std::uint64_t>(freq[n]) * static_cast<std::uint64_t>(staticLengths[n] + extra);
    }

    if (overflow > 0) {
        // Each step moves a leaf one level down to pair it with an overflowing one.
        do {
            int bits = maxLength - 1;
            while (count[static_cast<std::size_t>(bits)] == 0) --bits;
            --count[static_cast<std::size_t>(bits)];
            count[static_cast<std::size_t>(bits) + 1] += 2;
            --count[static_cast<std::size_t>(maxLength)];
            overflow -= 2;
        } while (overflow > 0);
        // Hand the lengths out again, longest to the leaves taken out of the heap first.
        for (int bits = maxLength; bits != 0; --bits) {
            int n = count[static_cast<std::size_t>(bits)];
            while (n != 0) {
                const int m = heap_[static_cast<std::size_t>(--h)];
                if (m > maxCode_) continue;
                const auto um = static_cast<std::size_t>(m);
                if (length_[um] != bits) {
                    dynamicBits_ += (static_cast<std::uint64_t>(bits) - length_[um]) * freq[m];
                    length_[um] = static_cast<std::uint8_t>(bits);
                }
                --n;
            }
        }
    }

    // Canonical codes, bit-reversed for the LSB-first stream.
    std::array<int, kMaxBits + 2> nextCode{};
    int code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + (bits > 1 ? count[static_cast<std::size_t>(bits) - 1] : 0)) << 1;
        nextCode[static_cast<std::size_t>(bits)] = code;
    }
    for (int n = 0; n <= maxCode_; ++n) {
        const int len = length_[static_cast<std::size_t>(n)];
        if (len == 0) continue;
        int value = nextCode[static_cast<std::size_t>(len)]++;
        int reversed = 0;
        for (int i = 0; i < len; ++i, value >>= 1) reversed = (reversed << 1) | (value & 1);
        code_[static_cast<std::size_t>(n)] = static_cast<std::uint16_t>(reversed);
    }
}

}  // namespace telmora
