#include "common/png/gray_png_decoder.h"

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
    cv::RNG rng(7);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            std::uint8_t v = 0;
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
    for (std::size_t pos = 8; pos + 12 <= b.size();) {
        const std::size_t length = (std::size_t{b[pos]} << 24) | (std::size_t{b[pos + 1]} << 16) |
                                   (std::size_t{b[pos + 2]} << 8) | std::size_t{b[pos + 3]};
        if (std::memcmp(b.data() + pos + 4, "IDAT", 4) == 0) {
            const std::size_t byte = at >= 0 ? static_cast<std::size_t>(at) : length - static_cast<std::size_t>(-at);
            b[pos + 8 + byte] ^= flip;
            const auto crc = static_cast<std::uint32_t>(crc32(0, b.data() + pos + 4, static_cast<uInt>(length + 4)));
            for (int k = 0; k < 4; ++k) b[pos + 8 + length + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
            return b;
        }
        pos += length + 12;
    }
    ADD_FAILURE() << "no image data chunk";
    return b;
}

// A grayscale picture of rows x cols whose image data is the given zlib stream, every chunk
// well formed, so only the stream can be wrong.
std::vector<std::uint8_t> png_with_stream(int rows, int cols, const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&b](const char* type, const std::vector<std::uint8_t>& body) {
        const auto length = static_cast<std::uint32_t>(body.size());
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * k)));
        const std::size_t start = b.size();
        b.insert(b.end(), type, type + 4);
        b.insert(b.end(), body.begin(), body.end());
        const auto crc = static_cast<std::uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(body.size() + 4)));
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * k)));
    };
    std::vector<std::uint8_t> header(13, 0);
    for (int k = 0; k < 4; ++k) {
        header[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(cols) >> (24 - 8 * k));
        header[static_cast<std::size_t>(4 + k)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(rows) >> (24 - 8 * k));
    }
    header[8] = 8;
    chunk("IHDR", header);
    chunk("IDAT", stream);
    chunk("IEND", {});
    return b;
}

// The zlib stream of `rows` unfiltered rows of `cols` noise pixels.
std::vector<std::uint8_t> rows_stream(int rows, int cols) {
    std::vector<std::uint8_t> raw;
    cv::RNG rng(3);
    for (int r = 0; r < rows; ++r) {
        raw.push_back(0);
        for (int c = 0; c < cols; ++c) raw.push_back(static_cast<std::uint8_t>(rng.uniform(0, 256)));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> stream(size);
    EXPECT_EQ(compress2(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
    stream.resize(size);
    return stream;
}

// A final dynamic block whose code-length code gives four symbols one bit each: more
// codes than one bit can tell apart.
std::vector<std::uint8_t> oversubscribed_table_stream() {
    std::vector<std::uint8_t> stream = {0x78, 0x01};
    std::uint32_t bits = 0;
    int count = 0;
    auto put = [&](std::uint32_t value, int length) {
        bits |= value << count;
        count += length;
        while (count >= 8) {
            stream.push_back(static_cast<std::uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    put(1, 1);  // last block
    put(2, 2);  // dynamic codes
    put(0, 5);  // 257 literal/length codes
    put(0, 5);  // 1 distance code
    put(0, 4);  // 4 code-length codes
    for (int i = 0; i < 4; ++i) put(1, 3);
    put(0, 7);
    stream.insert(stream.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return stream;
}

struct RefusalCase {
    const char* name;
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

INSTANTIATE_TEST_SUITE_P(
    Refusals, GrayPngRefusalTest,
    ::testing::Values(
        RefusalCase{"Colour", [] { return png(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))); }, 8, 8},
        RefusalCase{"SixteenBit", [] { return png(cv::Mat(8, 8, CV_16UC1, cv::Scalar(300))); }, 8, 8},
        RefusalCase{"OtherSize", [] { return png(picture("noise", 8, 8)); }, 8, 9},
        RefusalCase{"Truncated",
                    [] {
                        auto b = png(picture("noise", 32, 32));
                        b.resize(b.size() / 2);
                        return b;
                    },
                    32, 32},
        RefusalCase{"FlippedDataByte",
                    [] {
                        auto b = png(picture("noise", 32, 32));
                        b[b.size() / 2] ^= 0x40;
                        return b;
                    },
                    32, 32},
        RefusalCase{"WrongStreamChecksum", [] { return edited_stream(-1, 0x01); }, 32, 32},
        RefusalCase{"WrongStreamHeaderCheck", [] { return edited_stream(1, 0x01); }, 32, 32},
        RefusalCase{"PresetDictionary", [] { return edited_stream(1, 0x20 | 0x01); }, 32, 32},
        RefusalCase{"NotDeflate", [] { return edited_stream(0, 0x01); }, 32, 32},
        RefusalCase{"NotAPng", [] { return std::vector<std::uint8_t>(64, 0x42); }, 8, 8},
        RefusalCase{"BadHuffmanTable", [] { return png_with_stream(8, 8, oversubscribed_table_stream()); }, 8, 8},
        RefusalCase{"StreamCutShort",
                    [] {
                        auto stream = rows_stream(32, 32);
                        stream.resize(stream.size() / 2);
                        return png_with_stream(32, 32, stream);
                    },
                    32, 32},
        RefusalCase{"StreamWithoutChecksum",
                    [] {
                        auto stream = rows_stream(32, 32);
                        stream.resize(stream.size() - 4);
                        return png_with_stream(32, 32, stream);
                    },
                    32, 32},
        RefusalCase{"FewerRowsThanTheHeader", [] { return png_with_stream(32, 32, rows_stream(31, 32)); }, 32, 32},
        RefusalCase{"MoreRowsThanTheHeader", [] { return png_with_stream(32, 32, rows_stream(33, 32)); }, 32, 32},
        RefusalCase{"Empty", [] { return std::vector<std::uint8_t>(); }, 8, 8}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The hand-made pictures above are refused for their one defect only: the same framing
// around a sound stream decodes to what the general decoder gives.
TEST(GrayPngHandMadeStream, SoundStreamDecodes) {
    const std::vector<std::uint8_t> bytes = png_with_stream(32, 32, rows_stream(32, 32));
    GrayPngDecoder decoder;
    cv::Mat decoded;
    ASSERT_TRUE(decoder.decode(bytes.data(), bytes.size(), 32, 32, decoded));
    EXPECT_EQ(cv::countNonZero(decoded != cv::imdecode(bytes, cv::IMREAD_UNCHANGED)), 0);
}

}  // namespace
}  // namespace telmora

namespace telmora {
namespace {

// The Paeth predictor takes the nearest of left, up and upper-left to left + up -
// upper-left, and on a tie the first of them in that order. A 2 x 2 picture whose second
// row is Paeth-filtered puts the three neighbours of its last pixel where the case says.
TEST(GrayPngPaeth, TiesGoToLeftThenUp) {
    struct Case {
        const char* name;
        int left, up, upper_left;
        int predicted;
    };
    const Case cases[] = {
        {"up and upper-left tie: up", 11, 8, 10, 8},
        {"left and upper-left tie: left", 8, 11, 10, 8},
        {"upper-left nearest", 10, 12, 11, 11},
    };
    constexpr int kStored = 5;  // the filtered byte of the last pixel
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Row 0 unfiltered (upper-left, up); row 1 Paeth: its first pixel's only neighbour is
        // the upper-left value above it, so it stores left - upper_left.
        const std::vector<std::uint8_t> raw = {0, static_cast<std::uint8_t>(c.upper_left), static_cast<std::uint8_t>(c.up),
                                               4, static_cast<std::uint8_t>(c.left - c.upper_left), kStored};
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        std::vector<std::uint8_t> stream(size);
        ASSERT_EQ(compress2(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
        stream.resize(size);
        const std::vector<std::uint8_t> bytes = png_with_stream(2, 2, stream);
        GrayPngDecoder decoder;
        cv::Mat decoded;
        ASSERT_TRUE(decoder.decode(bytes.data(), bytes.size(), 2, 2, decoded));
        EXPECT_EQ(decoded.at<std::uint8_t>(1, 0), c.left);
        EXPECT_EQ(decoded.at<std::uint8_t>(1, 1), c.predicted + kStored);
        EXPECT_EQ(cv::countNonZero(decoded != cv::imdecode(bytes, cv::IMREAD_UNCHANGED)), 0);
    }
}

}  // namespace
}  // namespace telmora
