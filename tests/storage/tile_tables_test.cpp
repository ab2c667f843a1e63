// Spectrogram and IQ tile tables: byte layout, PNG planes and pixel mappings.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>

#include "common/storage/iq_tile_table.h"
#include "common/storage/spectrogram_tile_table.h"

namespace telmora {
namespace {

// Whether the root table of a finished buffer stores the field at a vtable offset.
bool field_present(const std::vector<std::uint8_t>& buffer, std::uint16_t vtable_offset) {
    // A flatbuffer starts with an unsigned offset from its first byte to the root table, so the
    // table is found without knowing its type.
    const std::uint8_t* table = buffer.data() + flatbuffers::ReadScalar<flatbuffers::uoffset_t>(buffer.data());
    // The table begins with a signed offset that is subtracted, not added, to reach its vtable.
    const std::uint8_t* vtable = table - flatbuffers::ReadScalar<flatbuffers::soffset_t>(table);
    const auto vtable_size = flatbuffers::ReadScalar<std::uint16_t>(vtable);
    // The bound must be tested first: a vtable states its own size in its first two bytes and may
    // end before a field that was left out, so reading that entry would take bytes of something
    // else. Within the vtable, an entry of zero means the field is absent.
    return vtable_offset < vtable_size && flatbuffers::ReadScalar<std::uint16_t>(vtable + vtable_offset) != 0;
}

// Copies the finished bytes out of the builder, so that they stay valid when the same builder is
// used for another tile or goes away.
std::vector<std::uint8_t> bytes_of(const flatbuffers::FlatBufferBuilder& builder) {
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The fixed seed gives the same pixels on every run. The upper bound of a uniform fill is
// exclusive, so 256 is needed to reach the byte value 255.
cv::Mat random_plane(int rows, int cols, int type, int seed) {
    cv::Mat plane(rows, cols, type);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(plane, cv::RNG::UNIFORM, 0, 256);
    return plane;
}

// Size and type are compared first because cv::norm throws on matrices that differ in either. The
// infinity norm is the largest single difference, so zero means that all pixels match exactly.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A vtable offset is 4 + 2 * slot, so VT_TI at 6 is slot 1 and VT_SCALE at 22 is slot 9. Stored
// tiles are read by these offsets: moving a field in the schema would make existing buffers decode
// wrongly, even while a round trip through new code still passed.
TEST(TileTableLayout, FieldSlotsAreFixed) {
    EXPECT_EQ(fb::SpectrogramTile::VT_TI, 6);
    EXPECT_EQ(fb::SpectrogramTile::VT_FZ, 12);
    EXPECT_EQ(fb::SpectrogramTile::VT_SCALE, 22);  // slots 5..8 stay reserved
    EXPECT_EQ(fb::SpectrogramTile::VT_MASKIMAGE, 30);
    EXPECT_EQ(fb::IQSampleTile::VT_ORIGIN, 14);
    EXPECT_EQ(fb::IQSampleTile::VT_SCALE, 16);
    EXPECT_EQ(fb::IQSampleTile::VT_OFFSET, 18);
    EXPECT_EQ(fb::IQSampleTile::VT_IQIMAGE, 20);
    EXPECT_EQ(fb::IQSampleTile::VT_MASKIMAGE, 22);
    // A flatbuffers struct lies inline in the table without a vtable of its own, so its size and
    // alignment are part of the stored layout and are held at compile time.
    static_assert(sizeof(fb::IQTileOrigin) == 24 && alignof(fb::IQTileOrigin) == 8);
}

class SpectrogramTileTable : public ::testing::Test {
protected:
    // TileSize takes width first while cv::Mat takes rows first, so {48, 32} goes with planes of
    // 32 rows and 48 columns. The sides differ so that a swap shows up.
    const TileSize size{48, 32};
    // Each plane has its own seed, so a writer or reader that mixes up two planes fails the pixel
    // comparison.
    const cv::Mat mean = random_plane(32, 48, CV_8UC1, 1);
    const cv::Mat peak = random_plane(32, 48, CV_8UC1, 2);
    const cv::Mat mask = random_plane(32, 48, CV_8UC1, 3);
    // Members are initialised in the order they are declared, so the encoded images must stay
    // below the planes they read.
    const std::vector<std::uint8_t> mean_png = encode_png(mean);
    const std::vector<std::uint8_t> peak_png = encode_png(peak);
    const std::vector<std::uint8_t> mask_png = encode_png(mask);
    flatbuffers::FlatBufferBuilder builder{kTileBuilderInitialBytes};
};

TEST_F(SpectrogramTileTable, RoundTripsKeysMappingAndPlanes) {
    // The negative time index and a frequency index above 2^32 show that both keys keep their sign
    // and full width.
    finish_spectrogram_tile(builder, {-3, 12345678901, 2, 5, 6.375f, -255.0f, &mean_png, &peak_png, &mask_png});
    const auto bytes = bytes_of(builder);
    // The returned tile points into bytes rather than owning a copy, so bytes must outlive it and
    // stay unmodified.
    const fb::SpectrogramTile* tile = verified_spectrogram_tile(bytes.data(), bytes.size());
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->ti(), -3);
    EXPECT_EQ(tile->fi(), 12345678901);
    EXPECT_EQ(tile->tz(), 2);
    EXPECT_EQ(tile->fz(), 5);
    EXPECT_FLOAT_EQ(tile->scale(), 6.375f);
    EXPECT_FLOAT_EQ(tile->offset(), -255.0f);
    EXPECT_FALSE(field_present(bytes, fb::SpectrogramTile::VT_RESERVED));

    const SpectrogramTilePlanes planes = decode_spectrogram_planes(*tile, size);
    EXPECT_TRUE(same_pixels(planes.mean, mean));
    EXPECT_TRUE(same_pixels(planes.peak, peak));
    EXPECT_TRUE(same_pixels(planes.mask, mask));

    flatbuffers::FlatBufferBuilder again(kTileBuilderInitialBytes);
    finish_spectrogram_tile(again, {-3, 12345678901, 2, 5, 6.375f, -255.0f, &mean_png, &peak_png, &mask_png});
    EXPECT_EQ(bytes_of(again), bytes);  // the same tile always gives the same bytes
}

TEST_F(SpectrogramTileTable, DefaultScalarsAreLeftOutAndReadAsZero) {
    // Flatbuffers leaves out a scalar that equals its schema default. Here ti and offset are 0 and
    // take no space, while fi is 4 and must be stored; the accessors supply the default for what
    // is absent.
    finish_spectrogram_tile(builder, {0, 4, 0, 0, 1.0f, 0.0f, &mean_png, &mean_png, &mask_png});
    const auto bytes = bytes_of(builder);
    const fb::SpectrogramTile* tile = verified_spectrogram_tile(bytes.data(), bytes.size());
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(field_present(bytes, fb::SpectrogramTile::VT_TI));
    EXPECT_FALSE(field_present(bytes, fb::SpectrogramTile::VT_OFFSET));
    EXPECT_TRUE(field_present(bytes, fb::SpectrogramTile::VT_FI));
    EXPECT_EQ(tile->ti(), 0);
    EXPECT_EQ(tile->offset(), 0.0f);
    // Level-0 tiles carry the same PNG bytes in both power planes.
    ASSERT_NE(tile->peakImage(), nullptr);
    // The four-iterator form also compares lengths, so a peak image that merely begins with the
    // mean's bytes does not count as equal.
    EXPECT_TRUE(std::equal(tile->meanImage()->begin(), tile->meanImage()->end(), tile->peakImage()->begin(),
                           tile->peakImage()->end()));
}

TEST_F(SpectrogramTileTable, ReadersRefuseBrokenTiles) {
    // A missing image is still a well-formed buffer, so the verifier accepts it and the refusal
    // has to come from the decoder.
    finish_spectrogram_tile(builder, {1, 1, 0, 0, 1.0f, 0.0f, &mean_png, nullptr, &mask_png});
    auto bytes = bytes_of(builder);
    const fb::SpectrogramTile* tile = verified_spectrogram_tile(bytes.data(), bytes.size());
    ASSERT_NE(tile, nullptr);
    EXPECT_THROW(decode_spectrogram_planes(*tile, size), std::runtime_error);  // no peak plane
    EXPECT_THROW(decode_spectrogram_planes(*tile, TileSize{32, 48}), std::runtime_error);  // wrong size

    // This image has the right width and height but three channels, so it is the pixel type that
    // the decoder must refuse.
    const std::vector<std::uint8_t> colour_png = encode_png(random_plane(32, 48, CV_8UC3, 4));
    finish_spectrogram_tile(builder, {1, 1, 0, 0, 1.0f, 0.0f, &colour_png, &colour_png, &mask_png});
    // Assigning to bytes can free the storage that tile points into, so tile is not used after
    // this and the new buffer is verified afresh.
    bytes = bytes_of(builder);
    EXPECT_THROW(decode_spectrogram_planes(*verified_spectrogram_tile(bytes.data(), bytes.size()), size),
                 std::runtime_error);

    // Half the buffer still holds the root offset, but data reached from it is cut off, which the
    // verifier reports as null instead of throwing.
    bytes.resize(bytes.size() / 2);
    EXPECT_EQ(verified_spectrogram_tile(bytes.data(), bytes.size()), nullptr);
}

TEST(SpectrogramMapping, RangeMapsOntoEightBits) {
    const PowerMapping mapping = power_mapping_for_range(40.0, 80.0);
    EXPECT_FLOAT_EQ(mapping.scale, 6.375f);
    EXPECT_FLOAT_EQ(mapping.offset, -255.0f);
    EXPECT_DOUBLE_EQ(pixel_to_db(0, mapping.scale, mapping.offset), 40.0);
    EXPECT_DOUBLE_EQ(pixel_to_db(255, mapping.scale, mapping.offset), 80.0);
    EXPECT_EQ(db_to_pixel(40.0, mapping.scale, mapping.offset), 0);
    EXPECT_EQ(db_to_pixel(60.0, mapping.scale, mapping.offset), 128);  // 127.5 rounds up
    EXPECT_EQ(db_to_pixel(10.0, mapping.scale, mapping.offset), 0);
    EXPECT_EQ(db_to_pixel(99.0, mapping.scale, mapping.offset), 255);
    EXPECT_DOUBLE_EQ(pixel_to_db(128, 1.0f, 0.0f), 128.0);
}

// Each zoom step doubles the cell. Time zoom 1 turns 10 s into 20 s, so tile 7 covers 140 to 160
// s; frequency zoom 2 turns 1000 Hz into 4000 Hz, so tile 3 covers 12000 to 16000 Hz.
TEST(SpectrogramPlacement, ZoomWidensTheGridCell) {
    const Range time = spectrogram_tile_time_range(7, 1, 10.0);
    const Range freq = spectrogram_tile_freq_range(3, 2, 1000.0);
    EXPECT_DOUBLE_EQ(time.min, 140.0);
    EXPECT_DOUBLE_EQ(time.max, 160.0);
    EXPECT_DOUBLE_EQ(freq.min, 12000.0);
    EXPECT_DOUBLE_EQ(freq.max, 16000.0);
}

TEST(IQTileTable, RoundTripsOriginAndFourChannelImage) {
    const TileSize size{40, 24};
    const cv::Mat iq = random_plane(24, 40, CV_8UC4, 7);
    const cv::Mat mask = random_plane(24, 40, CV_8UC1, 8);
    const auto iq_png = encode_png(iq);
    const auto mask_png = encode_png(mask);
    flatbuffers::FlatBufferBuilder builder(kTileBuilderInitialBytes);
    // The start time is split into whole seconds and a fraction, and the tile ranges below are
    // counted from this origin.
    const fb::IQTileOrigin origin(1755608709, 0.25, 1.4e9);
    finish_iq_tile(builder, {9, 2, 1, 3, origin, 50.0f, 10.0f, &iq_png, &mask_png});
    const auto bytes = bytes_of(builder);

    const fb::IQSampleTile* tile = verified_iq_tile(bytes.data(), bytes.size());
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(field_present(bytes, fb::IQSampleTile::VT_RESERVED));
    EXPECT_EQ(tile->ti(), 9);
    EXPECT_EQ(tile->fi(), 2);
    EXPECT_EQ(tile->fes(), 1);
    EXPECT_EQ(tile->ci(), 3);
    ASSERT_NE(tile->origin(), nullptr);
    EXPECT_EQ(tile->origin()->originSec(), 1755608709);
    EXPECT_EQ(tile->origin()->originFrac(), 0.25);
    EXPECT_EQ(tile->origin()->channelLowHz(), 1.4e9);
    EXPECT_EQ(tile->scale(), 50.0f);
    EXPECT_EQ(tile->offset(), 10.0f);

    const IQTileImages images = decode_iq_images(*tile, size);
    EXPECT_TRUE(same_pixels(images.iq, iq));  // channel order survives the PNG round trip
    EXPECT_TRUE(same_pixels(images.mask, mask));
    // The swapped size has the same number of pixels, so the decoder must compare width and height
    // separately.
    EXPECT_THROW(decode_iq_images(*tile, TileSize{24, 40}), std::runtime_error);

    // Tile 9 of 2 s starts 18 s after the origin, and the origin's own fraction adds the remaining
    // 0.25 s.
    const Range time = iq_tile_time_range(origin, 9, 2.0);
    EXPECT_DOUBLE_EQ(time.min, 1755608709.0 + 18.25);
    const Range freq = iq_tile_freq_range(origin, 2, 1000.0);
    EXPECT_DOUBLE_EQ(freq.min, 1.4e9 + 2000.0);
    EXPECT_DOUBLE_EQ(freq.max, 1.4e9 + 3000.0);
}

TEST(IQTileTable, VerifierRefusesTruncatedBuffers) {
    flatbuffers::FlatBufferBuilder builder(kTileBuilderInitialBytes);
    const std::vector<std::uint8_t> png = encode_png(cv::Mat(2, 2, CV_8UC1, cv::Scalar(3)));
    finish_iq_tile(builder, {1, 1, 0, 0, fb::IQTileOrigin(1, 0.5, 2.0), 1.0f, 0.0f, &png, &png});
    auto bytes = bytes_of(builder);
    EXPECT_NE(verified_iq_tile(bytes.data(), bytes.size()), nullptr);
    // Eight bytes have room for the root offset but not for the table it leads to.
    EXPECT_EQ(verified_iq_tile(bytes.data(), 8), nullptr);
    EXPECT_EQ(verified_iq_tile(bytes.data(), bytes.size() - 9), nullptr);
}

struct IQPixelCase {
    const char* name;
    std::complex<double> value;
    float scale;
    float offset;
    std::uint8_t magnitude_pixel;
    std::uint8_t phase_pixel;
    friend void PrintTo(const IQPixelCase& c, std::ostream* os) { *os << c.name; }
};

class IQPixels : public ::testing::TestWithParam<IQPixelCase> {};

TEST_P(IQPixels, LogMagnitudeAndPhaseQuantise) {
    const auto& c = GetParam();
    double phase = std::arg(c.value);
    // std::arg returns values from -pi to pi, while the pixel scale runs over a full turn from
    // zero, so negative angles are moved up by 2 pi first.
    if (phase < 0) phase += 2 * std::numbers::pi;
    // The floor keeps the logarithm finite for a zero sample, where log(0) would be minus
    // infinity.
    EXPECT_EQ(log_magnitude_to_pixel(std::log(std::abs(c.value) + kMagnitudeFloor), c.scale, c.offset),
              c.magnitude_pixel);
    EXPECT_EQ(phase_to_pixel(phase), c.phase_pixel);
}

// For 3+4i the magnitude is 5, and ln 5 * 50 + 10 = 90.47 gives pixel 90. A phase a hair below a
// full turn must stay at 255 and not wrap round to 0, and a quarter turn lands on 64.
INSTANTIATE_TEST_SUITE_P(
    Values, IQPixels,
    ::testing::Values(IQPixelCase{"ThreeFourI", {3, 4}, 50.0f, 10.0f, 90, 38},
                      IQPixelCase{"Zero", {0, 0}, 5.0f, 116.0f, 1, 0},
                      IQPixelCase{"PhaseJustBelowTwoPi", {1, -1e-9}, 1.0f, 0.0f, 0, 255},
                      IQPixelCase{"QuarterTurn", {0, 2}, 100.0f, 0.0f, 69, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IQPixels, ReaderRebuildsTheComplexValue) {
    // The inverse is exp((90 - 10) / 50) = 4.95, not the 5 that the ThreeFourI case started from:
    // rounding to a pixel loses the rest, so the expected values are built from the pixels.
    const std::complex<float> z = pixels_to_complex(90, 38, 50.0f, 10.0f);
    EXPECT_NEAR(std::abs(z), std::exp(80.0 / 50.0), 1e-4);
    EXPECT_NEAR(std::arg(z), 38 * kPixelToPhase, 1e-6);
    const std::complex<float> unit = pixels_to_complex(0, 0, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(unit.real(), 1.0f);
    EXPECT_FLOAT_EQ(unit.imag(), 0.0f);
}

}  // namespace
}  // namespace telmora
