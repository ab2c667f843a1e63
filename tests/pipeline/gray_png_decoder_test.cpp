/*
 * Holds GrayPngDecoder against OpenCV's own PNG decoder. Generated pictures are encoded in memory
 * with varying sizes and compression settings, and the two decoders must agree on the pixels. A
 * second group feeds pictures of another kind or size, damaged files and bytes that are no PNG,
 * and expects decode to return false instead of giving a picture. For damage inside the compressed
 * stream, a helper repairs the chunk checksum afterwards, so the refusal has to come from checking
 * the stream itself.
 */
#include "server/pipeline/png/gray_png_decoder.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

namespace telmora {
namespace {

// Pictures that make the encoder pick each of its row filters somewhere.
cv::Mat picture(const char* kind, int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC1);
    // The fixed seed gives the same picture on each call, so a failure can be repeated.
    cv::RNG rng(7);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            std::uint8_t v = 0;
            // Only the first letter of the kind is looked at, and an unknown letter falls through
            // to the mixed pattern. Values wrap at 256: for r = 2 and c = 20 the mixed pattern
            // gives 14 + 260 + 40 % 11 = 281, stored as 25.
            switch (kind[0]) {
                case 'n': v = static_cast<std::uint8_t>(rng.uniform(0, 256)); break;             // noise
                case 'r': v = static_cast<std::uint8_t>(c * 3 + (r % 5 == 0 ? rng.uniform(0, 9) : 0)); break;  // ramps
                case 'u': v = 77; break;                                                         // uniform
                default: v = static_cast<std::uint8_t>((r * 7 + c * 13 + (r * c) % 11) & 0xff); break;  // mixed
            }
            image.at<std::uint8_t>(r, c) = v;
        }
    }
    return image;
}

std::vector<std::uint8_t> png(const cv::Mat& image, std::vector<int> params = {}) {
    std::vector<std::uint8_t> bytes;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
    // encoding the bytes still go back to the caller.
    EXPECT_TRUE(cv::imencode(".png", image, bytes, params));
    return bytes;
}

struct DecodeCase {
    const char* name;
    const char* kind;
    int rows;
    int cols;
    std::vector<int> params;  // encoder settings; a compression level turns on every row filter
};

class GrayPngDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GrayPngDecoderTest, DecodesWhatTheGeneralDecoderDecodes) {
    const DecodeCase& c = GetParam();
    const std::vector<std::uint8_t> bytes = png(picture(c.kind, c.rows, c.cols), c.params);
    // IMREAD_UNCHANGED keeps the single 8-bit channel. The default flag would expand the picture
    // to three colour channels, which could not be compared with the decoded one.
    const cv::Mat expected = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    GrayPngDecoder decoder;
    cv::Mat decoded;
    ASSERT_TRUE(decoder.decode(bytes.data(), bytes.size(), c.rows, c.cols, decoded));
    ASSERT_EQ(decoded.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(decoded != expected), 0);
    // The same decoder serves the next picture.
    ASSERT_TRUE(decoder.decode(bytes.data(), bytes.size(), c.rows, c.cols, decoded));
    EXPECT_EQ(cv::countNonZero(decoded != expected), 0);
}

// Level 0 makes zlib store the bytes without compressing them, which takes a different path
// through a deflate decoder than the compressed levels do. One pixel is the smallest picture: a
// filter byte and one data byte.
INSTANTIATE_TEST_SUITE_P(
    Pictures, GrayPngDecoderTest,
    ::testing::Values(DecodeCase{"NoiseDefaultSettings", "noise", 64, 100, {}},
                      DecodeCase{"RampsDefaultSettings", "ramps", 33, 17, {}},
                      DecodeCase{"UniformDefaultSettings", "uniform", 16, 16, {}},
                      DecodeCase{"MixedEveryFilter", "mixed", 40, 75, {cv::IMWRITE_PNG_COMPRESSION, 6}},
                      DecodeCase{"RampsEveryFilter", "ramps", 31, 129, {cv::IMWRITE_PNG_COMPRESSION, 9}},
                      DecodeCase{"NoiseStored", "noise", 20, 300, {cv::IMWRITE_PNG_COMPRESSION, 0}},
                      DecodeCase{"OnePixel", "noise", 1, 1, {}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// A one-chunk picture whose zlib stream has one byte changed (counted from the stream's
// start, or from its end when negative), with the chunk checksum made right again, so
// that only the stream itself is wrong.
std::vector<std::uint8_t> edited_stream(long at, std::uint8_t flip) {
    auto b = png(picture("noise", 32, 32));
    // Chunks start after the 8-byte signature. Each has a 4-byte length, a 4-byte type, the data
    // and a 4-byte checksum, so an empty chunk takes 12 bytes and the step to the next one is
    // length + 12.
    for (std::size_t pos = 8; pos + 12 <= b.size();) {
        // The length is stored with its highest byte first.
        const std::size_t length = (std::size_t{b[pos]} << 24) | (std::size_t{b[pos + 1]} << 16) |
                                   (std::size_t{b[pos + 2]} << 8) | std::size_t{b[pos + 3]};
        if (std::memcmp(b.data() + pos + 4, "IDAT", 4) == 0) {
            // A value of -1 picks byte length - 1, the last of the stream, which belongs to zlib's
            // closing checksum.
            const std::size_t byte = at >= 0 ? static_cast<std::size_t>(at) : length - static_cast<std::size_t>(-at);
            b[pos + 8 + byte] ^= flip;
            // The checksum covers the type and the data but not the length field, hence length + 4
            // bytes from pos + 4.
            const auto crc = static_cast<std::uint32_t>(crc32(0, b.data() + pos + 4, static_cast<uInt>(length + 4)));
            for (int k = 0; k < 4; ++k) b[pos + 8 + length + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
            return b;
        }
        pos += length + 12;
    }
    ADD_FAILURE() << "no image data chunk";
    return b;
}

struct RefusalCase {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the list capture nothing. The
    // picture is built when the test runs.
    std::vector<std::uint8_t> (*bytes)();
    int rows;
    int cols;
};

class GrayPngRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Everything but a sound 8-bit grayscale picture of the expected size goes to the general decoder.
TEST_P(GrayPngRefusalTest, LeavesOtherPicturesToTheGeneralDecoder) {
    const RefusalCase& c = GetParam();
    const std::vector<std::uint8_t> bytes = c.bytes();
    GrayPngDecoder decoder;
    cv::Mat decoded;
    EXPECT_FALSE(decoder.decode(bytes.data(), bytes.size(), c.rows, c.cols, decoded));
}

// Stream byte 0 holds the compression method in its low four bits, so flipping bit 0 turns
// deflate's 8 into 9. The first two bytes, read as one number, must be a multiple of 31, and a
// change of 1 in byte 1 breaks that. The dictionary case flips two bits to get around this check:
// a header of 78 01 becomes 78 20, where 30752 = 31 x 992 still holds and the preset dictionary
// bit is set.
INSTANTIATE_TEST_SUITE_P(
    Refusals, GrayPngRefusalTest,
    ::testing::Values(
        RefusalCase{"Colour", [] { return png(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))); }, 8, 8},
        RefusalCase{"SixteenBit", [] { return png(cv::Mat(8, 8, CV_16UC1, cv::Scalar(300))); }, 8, 8},
        RefusalCase{"OtherSize", [] { return png(picture("noise", 8, 8)); }, 8, 9},
        RefusalCase{"Truncated",
                    [] {
                        auto b = png(picture("noise", 32, 32));
                        // Noise hardly compresses, so half the file ends in the middle of the
                        // image data.
                        b.resize(b.size() / 2);
                        return b;
                    },
                    32, 32},
        RefusalCase{"FlippedDataByte",
                    [] {
                        auto b = png(picture("noise", 32, 32));
                        // Here the chunk checksum is left as it was, unlike in the edited_stream
                        // cases, so it no longer matches the data.
                        b[b.size() / 2] ^= 0x40;
                        return b;
                    },
                    32, 32},
        RefusalCase{"WrongStreamChecksum", [] { return edited_stream(-1, 0x01); }, 32, 32},
        RefusalCase{"WrongStreamHeaderCheck", [] { return edited_stream(1, 0x01); }, 32, 32},
        RefusalCase{"PresetDictionary", [] { return edited_stream(1, 0x20 | 0x01); }, 32, 32},
        RefusalCase{"NotDeflate", [] { return edited_stream(0, 0x01); }, 32, 32},
        RefusalCase{"NotAPng", [] { return std::vector<std::uint8_t>(64, 0x42); }, 8, 8},
        RefusalCase{"Empty", [] { return std::vector<std::uint8_t>(); }, 8, 8}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace telmora
