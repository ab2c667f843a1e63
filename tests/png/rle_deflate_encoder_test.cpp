#include "common/png/rle_deflate_encoder.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace telmora {
namespace {

// The tile planes' reference stream: fastest level, run-length matching, 32 KiB window,
// default memory level, fed `feed` bytes at a time as the PNG writer feeds rows.
std::vector<std::uint8_t> reference_stream(const std::vector<std::uint8_t>& data, std::size_t feed) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, data.size()) + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    std::size_t fed = 0;
    do {
        const std::size_t n = std::min(feed, data.size() - fed);
        z.next_in = const_cast<std::uint8_t*>(data.data()) + fed;
        z.avail_in = static_cast<uInt>(n);
        fed += n;
        EXPECT_EQ(deflate(&z, Z_NO_FLUSH), Z_OK);
    } while (fed < data.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Ours, wrapped as the reference wraps it: header for a 32 KiB window at the fastest level,
// the raw stream, the Adler-32 of the data.
std::vector<std::uint8_t> our_stream(RleDeflateEncoder& encoder, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(RleDeflateEncoder::bound(data.size()) + 6);
    out[0] = 0x78;
    out[1] = 0x01;
    const auto size = encoder.compress(data.data(), data.size(), out.data() + 2);
    if (!size) return {};
    const auto adler = static_cast<std::uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
    std::uint8_t* tail = out.data() + 2 + *size;
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
    out.resize(2 + *size + 4);
    return out;
}

// Bytes of a given kind, from a seeded generator.
std::vector<std::uint8_t> make_bytes(const std::string& kind, std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> data(size);
    if (kind.rfind("bits", 0) == 0) {  // noise of a given entropy: "bits5" keeps 5 random bits
        const int bits = std::stoi(kind.substr(4));
        for (auto& b : data) b = static_cast<std::uint8_t>(rng() & ((1u << bits) - 1));
    } else if (kind == "constant") {
        std::fill(data.begin(), data.end(), 77);
    } else if (kind == "runs") {  // runs of every length, including over 258
        for (std::size_t i = 0; i < size;) {
            const std::size_t n = std::min<std::size_t>(size - i, 1 + rng() % 600);
            std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(i), n, static_cast<std::uint8_t>(rng() % 4));
            i += n;
        }
    } else if (kind == "fibonacci") {
        // Every block of 16383 literals holds counts 1, 2, 3, 5, 8, ... (with the block end's
        // count of one the codes would pass 15 bits) and one common byte, which sits once or twice between the others so
        // nothing repeats three times.
        std::vector<std::uint8_t> others;
        std::uint32_t a = 1;
        std::uint32_t b = 2;
        for (int symbol = 1; symbol <= 17; ++symbol) {
            others.insert(others.end(), a, static_cast<std::uint8_t>(symbol * 13));
            const std::uint32_t c = a + b;
            a = b;
            b = c;
        }
        const std::size_t common = 16383 - others.size();
        std::vector<std::uint8_t> block;
        for (std::size_t i = 0; i < size; i += block.size()) {
            std::shuffle(others.begin(), others.end(), rng);
            block.clear();
            for (std::size_t k = 0; k < others.size(); ++k) {
                const std::size_t commonsBefore = common * (k + 1) / others.size() - common * k / others.size();
                block.insert(block.end(), commonsBefore, 1);
                block.push_back(others[k]);
            }
            std::copy_n(block.begin(), std::min(block.size(), size - i), data.begin() + static_cast<std::ptrdiff_t>(i));
        }
    } else if (kind == "dyadic") {  // code lengths of skewed, interleaved counts
        std::vector<std::uint32_t> weight(256);
        const int spread = 4 + static_cast<int>(rng() % 9);
        for (auto& w : weight) {
            int length = 0;
            while (length < spread && rng() % 3 != 0) ++length;
            w = 1u << (spread - length);
        }
        std::discrete_distribution<int> pick(weight.begin(), weight.end());
        for (auto& v : data) v = static_cast<std::uint8_t>(pick(rng));
    } else if (kind == "pixel rows") {  // one-pixel rows after the Sub filter: filter byte, pixel
        for (std::size_t i = 0; i < size; ++i) data[i] = i % 2 == 0 ? 1 : static_cast<std::uint8_t>(rng() % 3);
    } else if (kind == "edge runs") {  // literals up to a block's last symbol, then runs across it
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
        for (std::size_t at : {16382u, 16383u, 32766u, 32767u, 49150u}) {
            if (at + 300 <= size) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), 300, 9);
        }
    } else {
        ADD_FAILURE() << "unknown kind " << kind;
    }
    return data;
}

struct StreamCase {
    const char* name;
    const char* kind;
    std::size_t size;
    std::size_t feed;
};

class RleDeflateEncoderTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RleDeflateEncoderTest, BytesEqualTheReferenceCompressor) {
    const StreamCase& c = GetParam();
    RleDeflateEncoder encoder;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const std::vector<std::uint8_t> data = make_bytes(c.kind, c.size, seed);
        const std::vector<std::uint8_t> expected = reference_stream(data, c.feed);
        const std::vector<std::uint8_t> ours = our_stream(encoder, data);
        ASSERT_EQ(ours.size(), expected.size()) << "seed " << seed;
        const auto differ = std::mismatch(ours.begin(), ours.end(), expected.begin());
        EXPECT_TRUE(differ.first == ours.end()) << "seed " << seed << ": first difference at byte "
                                                << (differ.first - ours.begin());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RleDeflateEncoderTest,
    ::testing::Values(StreamCase{"Noise8Bits", "bits8", 200000, 1025}, StreamCase{"Noise6Bits", "bits6", 100000, 1025},
                      StreamCase{"Noise4Bits", "bits4", 100000, 1025}, StreamCase{"Noise2Bits", "bits2", 100000, 513},
                      StreamCase{"Noise1Bit", "bits1", 70000, 4097}, StreamCase{"Constant", "constant", 300000, 1025},
                      StreamCase{"ConstantTiny", "constant", 5, 5}, StreamCase{"OneByte", "bits8", 1, 1},
                      StreamCase{"TwoBytes", "constant", 2, 2}, StreamCase{"Runs", "runs", 400000, 1025},
                      StreamCase{"CodesOverFifteenBits", "fibonacci", 60000, 1025},
                      StreamCase{"SkewedCodeLengths", "dyadic", 100000, 1025},
                      StreamCase{"OnePixelRows", "pixel rows", 40000, 2},
                      StreamCase{"RunsAtBlockEdges", "edge runs", 70000, 1025},
                      StreamCase{"ExactlyOneFullBlock", "bits8", 16383, 1025},
                      StreamCase{"ExactlyTwoFullBlocks", "bits8", 32766, 1025},
                      StreamCase{"OneOverAFullBlock", "bits8", 16384, 1025},
                      StreamCase{"OddSize", "bits5", 33333, 77}, StreamCase{"ManyBlocks", "bits7", 1048576 + 1024, 1025}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// Thousands of streams of random kinds and sizes from a fixed seed, as one test.
TEST(RleDeflateEncoderSweep, RandomStreamsEqualTheReferenceCompressor) {
    const char* kinds[] = {"bits8",  "bits7",      "bits3",     "bits1", "constant", "runs",
                           "fibonacci", "pixel rows", "edge runs", "dyadic", "dyadic"};
    std::mt19937 rng(20261217);
    RleDeflateEncoder encoder;
    int failures = 0;
    for (int i = 0; i < 3000 && failures < 5; ++i) {
        const std::string kind = kinds[rng() % std::size(kinds)];
        // Mostly small streams, some over several blocks.
        const std::size_t size = rng() % 8 == 0 ? 1 + rng() % 200000 : 1 + rng() % 20000;
        const std::vector<std::uint8_t> data = make_bytes(kind, size, static_cast<std::uint32_t>(i));
        if (our_stream(encoder, data) != reference_stream(data, 1 + rng() % 4096)) {
            ADD_FAILURE() << "stream " << i << ": " << kind << " of " << size << " bytes differs";
            ++failures;
        }
    }
}

}  // namespace
}  // namespace telmora
