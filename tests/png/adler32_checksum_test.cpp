#include "common/png/adler32_checksum.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <zlib.h>

namespace telmora {
namespace {

// Bytes whose sums stress the checksum differently: random, all 255 (the largest sums
// between reductions), all zero.
std::vector<std::uint8_t> bytes_of(const char* kind, std::size_t size, std::uint64_t seed) {
    // One spare byte keeps the data pointer valid for empty inputs.
    std::vector<std::uint8_t> bytes(size + 1);
    cv::RNG rng(seed);
    for (auto& b : bytes) {
        switch (kind[0]) {
            case 'r': b = static_cast<std::uint8_t>(rng.uniform(0, 256)); break;
            case 'f': b = 255; break;
            default: b = 0; break;
        }
    }
    bytes.pop_back();
    return bytes;
}

struct ChecksumCase {
    const char* name;
    const char* kind;
    std::size_t size;
};

class Adler32Test : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(Adler32Test, EqualsZlibInOneGoAndInPieces) {
    const ChecksumCase& c = GetParam();
    const std::vector<std::uint8_t> bytes = bytes_of(c.kind, c.size, c.size + 1);
    const auto expected = static_cast<std::uint32_t>(adler32_z(1, bytes.data(), bytes.size()));
    EXPECT_EQ(adler32_update(1, bytes.data(), bytes.size()), expected);
    // Pieces of uneven lengths, as rows of a plane are checksummed one after another.
    cv::RNG rng(c.size);
    std::uint32_t adler = 1;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, rng.uniform(0, 7000));
        adler = adler32_update(adler, bytes.data() + at, piece);
        at += piece;
    }
    EXPECT_EQ(adler, expected);
    // Continued from sums just below the modulus.
    const std::uint32_t high = 0xfff0fff0u;
    EXPECT_EQ(adler32_update(high, bytes.data(), bytes.size()),
              static_cast<std::uint32_t>(adler32_z(high, bytes.data(), bytes.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Adler32Test,
    ::testing::Values(ChecksumCase{"Empty", "random", 0}, ChecksumCase{"ShorterThanABlock", "random", 31},
                      ChecksumCase{"OneBlock", "random", 32}, ChecksumCase{"BlockAndTail", "random", 33},
                      ChecksumCase{"LongestRun", "full", 5536}, ChecksumCase{"PastLongestRun", "full", 5553},
                      ChecksumCase{"ManyRunsFull", "full", 200003}, ChecksumCase{"ManyRunsRandom", "random", 1 << 20},
                      ChecksumCase{"Zeros", "zero", 70001}, ChecksumCase{"TileRow", "random", 1025}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
