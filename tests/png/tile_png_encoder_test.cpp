#include "common/png/tile_png_encoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace telmora {
namespace {

// Pictures like tile planes: quantised noise, runs of one value, half-empty planes.
cv::Mat picture(const char* kind, int rows, int cols, int seed) {
    cv::Mat image(rows, cols, CV_8UC1);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            std::uint8_t v = 0;
            switch (kind[0]) {
                case 'n':  // decibels of exponential noise, as power planes hold
                    v = cv::saturate_cast<std::uint8_t>(120.0 + 25.0 * std::log(-std::log(rng.uniform(1e-9, 1.0))));
                    break;
                case 'u': v = static_cast<std::uint8_t>(rng.uniform(0, 256)); break;  // incompressible
                case 'h': v = c < cols / 2 ? 0 : static_cast<std::uint8_t>(rng.uniform(100, 140)); break;
                case 'r': v = static_cast<std::uint8_t>((c / 37 + r / 5) % 3 * 60); break;  // long runs
                case 'z': v = 0; break;
                default: v = static_cast<std::uint8_t>(c + r); break;  // ramps
            }
            image.at<std::uint8_t>(r, c) = v;
        }
    }
    return image;
}

struct EncodeCase {
    const char* name;
    const char* kind;
    int rows;
    int cols;
};

// The encoder's file for `image` against the general codec's default PNG; the output
// vector starts with stale bytes that must not survive.
void expect_general_codec_bytes(TilePngEncoder& encoder, const cv::Mat& image, int seed) {
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(cv::imencode("image.png", image, expected));
    std::vector<std::uint8_t> encoded{1, 2, 3};
    encoder.encode(image, encoded);
    ASSERT_EQ(encoded.size(), expected.size()) << "seed " << seed;
    EXPECT_TRUE(encoded == expected) << "seed " << seed;
}

class TilePngEncoderTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TilePngEncoderTest, BytesEqualTheGeneralCodecsDefaultPng) {
    const EncodeCase& c = GetParam();
    TilePngEncoder encoder;
    // One encoder serves several planes in a row, as on a helper thread.
    for (int seed = 1; seed <= 3; ++seed) expect_general_codec_bytes(encoder, picture(c.kind, c.rows, c.cols, seed), seed);
}

INSTANTIATE_TEST_SUITE_P(
    Planes, TilePngEncoderTest,
    ::testing::Values(EncodeCase{"NoiseSquare", "noise", 256, 256}, EncodeCase{"NoiseWide", "noise", 40, 1024},
                      EncodeCase{"NoiseTall", "noise", 700, 33}, EncodeCase{"Incompressible", "uniform", 128, 300},
                      EncodeCase{"HalfEmpty", "half", 200, 256}, EncodeCase{"Runs", "runs", 300, 500},
                      EncodeCase{"AllZero", "zero", 512, 512}, EncodeCase{"Ramps", "ramps", 129, 127},
                      EncodeCase{"BelowFullWindow", "noise", 127, 128},
                      EncodeCase{"AtFullWindow", "noise", 5, 3276}, EncodeCase{"SmallPlane", "noise", 16, 24},
                      EncodeCase{"OneRow", "uniform", 1, 20000}, EncodeCase{"OneColumn", "noise", 9000, 1},
                      EncodeCase{"TwoColumns", "noise", 9000, 2}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// Four-channel images like the IQ tiles: log magnitudes, phases, and planes of one value.
cv::Mat four_channel_picture(const char* kind, int rows, int cols, int seed) {
    cv::Mat image(rows, cols, CV_8UC4);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            cv::Vec4b& p = image.at<cv::Vec4b>(r, c);
            switch (kind[0]) {
                case 'i':  // magnitudes near each other, phases anywhere
                    p = cv::Vec4b(static_cast<std::uint8_t>(rng.uniform(90, 110)), static_cast<std::uint8_t>(rng.uniform(90, 110)),
                                  static_cast<std::uint8_t>(rng.uniform(0, 256)), static_cast<std::uint8_t>(rng.uniform(0, 256)));
                    break;
                case 'u': p = cv::Vec4b(7, 7, 7, 255); break;
                default:  // channels that differ in their slopes, so the colour order shows
                    p = cv::Vec4b(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(2 * c + r),
                                  static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(c < cols / 2 ? 0 : 255));
                    break;
            }
        }
    }
    return image;
}

class FourChannelPngTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FourChannelPngTest, BytesEqualTheGeneralCodecsDefaultPng) {
    const EncodeCase& c = GetParam();
    TilePngEncoder encoder;
    for (int seed = 1; seed <= 2; ++seed) {
        expect_general_codec_bytes(encoder, four_channel_picture(c.kind, c.rows, c.cols, seed), seed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, FourChannelPngTest,
    ::testing::Values(EncodeCase{"IqNoise", "iq", 256, 256}, EncodeCase{"IqOddSize", "iq", 97, 131},
                      EncodeCase{"Gradients", "gradients", 120, 333}, EncodeCase{"Uniform", "uniform", 300, 300},
                      EncodeCase{"BelowFullWindow", "iq", 16, 255}, EncodeCase{"AtFullWindow", "iq", 1, 4096},
                      EncodeCase{"OnePixelWide", "iq", 5000, 1}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// Hundreds of planes and images of random kinds and sizes from a fixed seed, as one test.
TEST(TilePngEncoderSweep, RandomImagesEqualTheGeneralCodec) {
    const char* kinds[] = {"noise", "uniform", "half", "runs", "zero", "ramps"};
    const char* fourKinds[] = {"iq", "gradients", "uniform"};
    cv::RNG rng(20261217);
    TilePngEncoder encoder;
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> encoded;
    int failures = 0;
    for (int i = 0; i < 400 && failures < 5; ++i) {
        const bool four = i % 4 == 3;
        // Now and then a plane a few pixels wide and thousands tall.
        const bool narrow = i % 8 == 5;
        const int rows = narrow ? rng.uniform(1, 12000) : rng.uniform(1, 400);
        const int cols = narrow ? rng.uniform(1, 4) : rng.uniform(1, 400);
        const cv::Mat image = four ? four_channel_picture(fourKinds[rng.uniform(0, 3)], rows, cols, i)
                                   : picture(kinds[rng.uniform(0, 6)], rows, cols, i);
        ASSERT_TRUE(cv::imencode("image.png", image, expected));
        encoder.encode(image, encoded);
        if (encoded != expected) {
            ADD_FAILURE() << "image " << i << ": " << rows << " x " << cols << " x " << image.channels() << " differs";
            ++failures;
        }
    }
}

TEST(TilePngEncoderTest, OtherImagesGoThroughTheGeneralCodec) {
    TilePngEncoder encoder;
    const cv::Mat colour(130, 130, CV_8UC3, cv::Scalar(10, 20, 30));
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(cv::imencode("image.png", colour, expected));
    std::vector<std::uint8_t> encoded;
    encoder.encode(colour, encoded);
    EXPECT_TRUE(encoded == expected);
}

// Lengths of the image-data chunks of a PNG.
std::vector<std::size_t> idat_lengths(const std::vector<std::uint8_t>& png) {
    std::vector<std::size_t> lengths;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::size_t length = (std::size_t{png[pos]} << 24) | (std::size_t{png[pos + 1]} << 16) |
                                   (std::size_t{png[pos + 2]} << 8) | std::size_t{png[pos + 3]};
        if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(pos) + 4,
                       png.begin() + static_cast<std::ptrdiff_t>(pos) + 8, "IDAT")) {
            lengths.push_back(length);
        }
        pos += length + 12;
    }
    return lengths;
}

// The stream's last bytes (its checksum) may end a chunk exactly or spill over into a
// chunk of their own. One row of incompressible pixels is stored almost as is, so each
// extra column lengthens the stream by one byte and the ending can be steered.
TEST(TilePngEncoderTest, ChecksumAtEveryChunkEndingMatches) {
    TilePngEncoder encoder;
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> encoded;
    constexpr int kFirstCols = 16384;
    ASSERT_TRUE(cv::imencode("image.png", picture("uniform", 1, kFirstCols, 1), expected));
    std::size_t firstStream = 0;
    for (const std::size_t length : idat_lengths(expected)) firstStream += length;
    for (const std::size_t ending : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{8192}}) {
        const auto aim = static_cast<int>((ending + 8192 - firstStream % 8192) % 8192);
        bool met = false;
        for (int cols = kFirstCols + aim - 8; cols <= kFirstCols + aim + 8 && !met; ++cols) {
            const cv::Mat plane = picture("uniform", 1, cols, 1);
            ASSERT_TRUE(cv::imencode("image.png", plane, expected));
            encoder.encode(plane, encoded);
            ASSERT_TRUE(encoded == expected) << "1 x " << cols;
            const std::vector<std::size_t> lengths = idat_lengths(expected);
            met = lengths.size() > 1 && lengths.back() == ending;
        }
        EXPECT_TRUE(met) << "no plane ended its last chunk after " << ending << " bytes";
    }
}

}  // namespace
}  // namespace telmora
