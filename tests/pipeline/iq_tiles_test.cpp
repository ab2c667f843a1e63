// IQ tiles: the IQ plane that cuts each batch's complex spectra by channel, the IQ
// tile that holds one channel's block, and the writer that encodes and stores them.

#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "iq_tile_generated.h"
#include "server/pipeline/level0/iq_plane.h"
#include "server/pipeline/level0/iq_tile.h"
#include "server/pipeline/level0/iq_tile_writer.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"
#include "server/pipeline/level0/tile_placement.h"
#include "tests/pipeline/tile_output_reading.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing::ThrowsMessage;

const std::string kBasename = "fedcba9876543210fedcba9876543210";

// Channels of 8 kHz cut into 8 bins of 1 kHz; rows every 0.5 ms. Tiles of 4 x 4 pixels,
// so one pixel is one bin of one row: gridF 4 kHz, gridT 2 ms.
constexpr double kChannelHz = 8000.0;
constexpr std::uint64_t kBins = 8;
constexpr double kRowPeriod = 0.0005;
constexpr std::uint64_t kSide = 4;
constexpr double kGridF = 4000.0;
const PrecTime kGridT(0.002);
// Time indices count from this origin, not from the epoch: a plane given kOrigin as its time is at
// index 0, and kOrigin + kGridT is at index 1.
const PrecTime kOrigin(1700000000, 0.25);

// Complex spectra of `rows` x `cols`: polarisation 0 holds (column, row + 1), polarisation 1
// (-column, row + 1), so every element tells where it came from.
SpectrumBatchView make_batch(PrecTime start, int rows, int cols) {
    // The batch's lowest frequency and bandwidth are not set here. The plane tests state the bands
    // through setActiveChannels, and the placement tests pass them to the tile directly.
    SpectrumBatchView batch;
    batch.iq.resize(2);
    for (int p = 0; p < 2; ++p) {
        batch.iq[p].create(rows, cols, CV_32FC2);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // The imaginary part starts at 1, so no element is zero, not even in column 0,
                // where both polarisations hold the same value.
                batch.iq[p].at<cv::Vec2f>(r, c) = cv::Vec2f(p == 0 ? c : -c, static_cast<float>(r + 1));
            }
        }
    }
    // 255 means full coverage, so a count of nonzero mask pixels in a tile is the number of batch
    // elements that reached it.
    batch.mask = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
    batch.power = cv::Mat(rows, cols, CV_32FC1, cv::Scalar(0));
    batch.startTime = start;
    batch.rowPeriod = kRowPeriod;
    return batch;
}

class IQTilesTest : public ::testing::Test {
protected:
    // Tiles built directly in these tests fetch the "IQPlane" logger with spdlog::get, which
    // returns null for a name that is not registered.
    void SetUp() override { test::register_test_loggers(); }

    // Tests that only fill and inspect tiles leave the writer null; those that call saveTiles must
    // pass one. The two kSide arguments are the tile's rows and columns, followed by the bins per
    // channel.
    std::unique_ptr<IQPlane> makePlane(bool ascending, std::shared_ptr<IQTileWriter> writer = nullptr) {
        return std::make_unique<IQPlane>(std::move(writer), kGridT, kGridF, kSide, kSide, kBins, ascending);
    }

    test::TempDir dir_;
};

// --- plane ---------------------------------------------------------------------------------

TEST_F(IQTilesTest, TimesOnARowBoundaryStartThatRow) {
    // Row periods of real recordings: nfft / sample rate, rows of 64 to 512 per tile.
    struct Grid {
        double sampleRate;
        int nfft;
        std::int64_t rows;
    };
    // Row periods such as 1024 / 2929687.5 s have no exact binary form, so a row edge found by
    // multiplying can divide back to slightly less than its own index.
    const Grid grids[] = {{2.9296875e6, 1024, 256}, {3.0e6, 4096, 128}, {1.0e6 / 3, 256, 512}, {2.9296875e6, 256, 64}};
    for (const Grid& g : grids) {
        // The row period is rounded to a PrecTime first and then multiplied by the row count. The
        // first grid gives 1024 / 2929687.5 * 256, about 0.0895 s per tile row.
        const PrecTime gridT = PrecTime(g.nfft / g.sampleRate) * g.rows;
        IQPlane plane(nullptr, gridT, kGridF, kSide, kSide, kBins, true);
        // The channel set-up supplies the origin that setTime measures from, so it has to come
        // first. The frequencies play no part in this test.
        plane.setActiveChannels(kOrigin, 0, 1, kChannelHz, 0.0, {0.0, 1.0e9});
        for (std::int64_t row = 0; row < 500; ++row) {
            // A time exactly on an edge belongs to the row that starts there. Truncating a
            // quotient that rounds to just under the row number would give the row before.
            plane.setTime(kOrigin + gridT * row);
            ASSERT_EQ(plane.timeIndex(), row) << "sample rate " << g.sampleRate << ", nfft " << g.nfft;
            plane.setTime(kOrigin + gridT * row + gridT.to_double() / 2);
            ASSERT_EQ(plane.timeIndex(), row);
            // One nanosecond before the next edge is still this row, so whatever slack the index
            // allows for rounding must stay below 1 ns.
            plane.setTime(kOrigin + gridT * (row + 1) - 1e-9);
            ASSERT_EQ(plane.timeIndex(), row);
        }
        // Half a row before the origin must round down to -1; truncation towards zero would give 0
        // and mix it with the first row.
        plane.setTime(kOrigin - gridT.to_double() / 2);
        EXPECT_EQ(plane.timeIndex(), -1);
    }
}


TEST_F(IQTilesTest, DescendingChannelsTakeTheirBandsAndColumnsInReverse) {
    auto plane = makePlane(false);
    // Two channels of 8 kHz start at 1 MHz. In descending order the lower channel number, 10, gets
    // the upper band and 11 the lower one.
    plane->setActiveChannels(kOrigin, 10, 2, kChannelHz, 1.0e6, {0.0, 2.0e6});
    ASSERT_EQ(plane->channels().size(), 2u);
    EXPECT_EQ(plane->channels().at(10), std::make_pair(1.008e6, 1.016e6));
    EXPECT_EQ(plane->channels().at(11), std::make_pair(1.000e6, 1.008e6));
    EXPECT_EQ(plane->maxFreqInd(), 2);

    plane->setTime(kOrigin);
    const auto batch = make_batch(kOrigin, 4, 16);
    // Two channels of 8 bins need 16 columns. The 4 rows last 2 ms and end exactly on the tile's
    // end, which counts as kAdded and not as kRowComplete.
    EXPECT_EQ(plane->addSpectrum(batch, 4, 0), add_result::kAdded);
    EXPECT_TRUE(plane->hasUnsavedTiles());

    // Channel 11 (the lower band) owns columns 0..7, channel 10 columns 8..15.
    struct Expect {
        std::int64_t channel;
        std::int64_t fi;
        int firstColumn;
    };
    // Columns follow frequency upwards whatever the channel order, so only the channel owning a
    // column is reversed. Tile fi 1 of channel 10 starts at column 8 + 4 = 12, and its pixel (0,
    // 0) must hold (12, 1).
    for (const Expect e : {Expect{11, 0, 0}, Expect{11, 1, 4}, Expect{10, 0, 8}, Expect{10, 1, 12}}) {
        SCOPED_TRACE(testing::Message() << "channel " << e.channel << " fi " << e.fi);
        const IQTile& tile = *plane->tiles().at(e.channel).at(e.fi);
        EXPECT_EQ(tile.ci(), e.channel);
        EXPECT_EQ(tile.ti(), 0);
        // A tile's start is its channel's lower edge plus fi grid steps: channel 11, fi 1 starts
        // at 1.000 MHz + 4 kHz = 1.004 MHz.
        EXPECT_DOUBLE_EQ(tile.startFrequency(), plane->channels().at(e.channel).first + e.fi * kGridF);
        EXPECT_EQ(cv::countNonZero(tile.mask() != 255), 0);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(tile.samples()[0].at<cv::Vec2f>(r, c), cv::Vec2f(e.firstColumn + c, r + 1));
                EXPECT_EQ(tile.samples()[1].at<cv::Vec2f>(r, c), cv::Vec2f(-(e.firstColumn + c), r + 1));
            }
        }
    }
    // The tiles above were never saved, so a new channel set is refused, even though the arguments
    // are the same as before.
    EXPECT_THAT([&] { plane->setActiveChannels(kOrigin, 10, 2, kChannelHz, 1.0e6, {0.0, 2.0e6}); },
                ThrowsMessage<std::runtime_error>(testing::Eq("Cannot change active channels with unsaved data")));
}

TEST_F(IQTilesTest, FillsOnlyTilesInsideTheActiveRange) {
    auto plane = makePlane(true);
    // The range ends 3 kHz into the channel: tile fi 1 (starting 4 kHz in) stays empty.
    plane->setActiveChannels(kOrigin, 0, 1, kChannelHz, 1.0e6, {0.0, 1.0e6 + 3000.0});
    plane->setTime(kOrigin);
    // The batch covers all 8 bins of the channel, so only the active range can keep the second
    // tile from being made.
    EXPECT_EQ(plane->addSpectrum(make_batch(kOrigin, 4, 8), 4, 0), add_result::kAdded);
    const auto& tiles = plane->tiles().at(0);
    // Tile 0 is filled although the range covers just 3 of its 4 kHz: overlapping the range is
    // enough. A tile outside it does not even get an entry in the map.
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles.begin()->first, 0);
}

TEST_F(IQTilesTest, FrequencyIndicesStopAtTheChannelEdgeAndTheLastBinIsKept) {
    struct Case {
        const char* name;
        double gridF;
        // The column count goes with gridF so that a pixel stays one 100 kHz bin: 1 MHz / 10 and
        // 0.8 MHz / 8.
        std::uint64_t cols;
        // The channel width over gridF, rounded down: 3 / 1 = 3 and 3 / 0.8 = 3.75, giving 3 as
        // well. A tile with this index holds data only when there is a remainder, as in the second
        // case.
        std::int64_t maxFreqInd;
        std::vector<std::int64_t> filled;
        // With 0.8 MHz tiles the last one starts at 2.4 MHz, which is bin 24, so bins 24 to 29
        // cover 6 of its 8 columns.
        int lastTileColumns;  // covered columns of the highest tile
    };
    // A 3 MHz channel of 30 bins (100 kHz each).
    const Case cases[] = {
        {"WholeTiles", 1.0e6, 10, 3, {0, 1, 2}, 10},
        {"PartialLastTile", 0.8e6, 8, 3, {0, 1, 2, 3}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IQPlane plane(nullptr, PrecTime(0.004), c.gridF, 4, c.cols, 30, true);
        plane.setActiveChannels(kOrigin, 0, 1, 3.0e6, 1.0e9, {0.0, 2.0e9});
        EXPECT_EQ(plane.maxFreqInd(), c.maxFreqInd);
        plane.setTime(kOrigin);
        SpectrumBatchView batch = make_batch(kOrigin, 4, 30);
        // The batch's 4 rows must span the 4 ms tile of 4 rows used here, so the default period of
        // 0.5 ms is replaced by 1 ms.
        batch.rowPeriod = 0.001;
        EXPECT_EQ(plane.addSpectrum(batch, 4, 0), add_result::kAdded);
        std::vector<std::int64_t> filled;
        for (const auto& [fi, tile] : plane.tiles().at(0)) filled.push_back(fi);
        EXPECT_EQ(filled, c.filled);
        const IQTile& last = *plane.tiles().at(0).rbegin()->second;
        EXPECT_EQ(cv::countNonZero(last.mask().row(0)), c.lastTileColumns);
        // The real part is the batch column, so 29 proves that the channel's last bin arrived:
        // column 9 of tile 2 (20 + 9) or column 5 of tile 3 (24 + 5).
        EXPECT_EQ(last.samples()[0].at<cv::Vec2f>(0, c.lastTileColumns - 1)[0], 29.0f);
    }
}

TEST_F(IQTilesTest, RowCrossingBatchContinuesInTheNextRow) {
    auto plane = makePlane(true);
    plane->setActiveChannels(kOrigin, 0, 1, kChannelHz, 0.0, {0.0, 1.0e9});
    // Starting two rows into the tile, batch rows 0 and 1 fall in time row 0, and batch rows 2 and
    // 3 in time row 1.
    const PrecTime start = kOrigin + 2 * kRowPeriod;
    plane->setTime(start);
    const auto batch = make_batch(start, 4, 8);
    // kRowComplete tells the caller that the batch runs on past this row: finish the row, move the
    // time on and add the same batch again.
    ASSERT_EQ(plane->addSpectrum(batch, 4, 0), add_result::kRowComplete);
    // Two batch rows of 4 columns each.
    EXPECT_EQ(cv::countNonZero(plane->tiles().at(0).at(0)->mask()), 8);
    // The finished row's tiles must be let go before the time moves on, or the next row would not
    // start with empty ones.
    plane->recycleTiles();
    plane->setTime(kOrigin + kGridT + kRowPeriod);  // a time within the next row
    EXPECT_EQ(plane->timeIndex(), 1);
    ASSERT_EQ(plane->addSpectrum(batch, 4, 0), add_result::kAdded);
    const IQTile& tile = *plane->tiles().at(0).at(0);
    EXPECT_EQ(tile.ti(), 1);
    EXPECT_EQ(cv::countNonZero(tile.mask()), 8);
    EXPECT_EQ(tile.samples()[0].at<cv::Vec2f>(0, 1), cv::Vec2f(1, 3));  // batch row 2
}

struct PlacementRefusal {
    const char* name;
    double lowHz;         // batch's lowest frequency; the tile spans 0 .. 4 kHz
    double bandwidthHz;   // over 8 bins
    double startRows;     // batch start after the tile start, in rows
    double rowPeriod;
    const char* message;
};

// Deriving from the fixture keeps its SetUp, which registers the logger the tile below is built
// with.
class IQPlacementTest : public IQTilesTest, public ::testing::WithParamInterface<PlacementRefusal> {};

TEST_P(IQPlacementTest, RefusesPlacementsThatAreNotWholePixels) {
    const PlacementRefusal& c = GetParam();
    // The 2 is the number of polarisations, which matches the two matrices in the batch.
    IQTile tile(kGridT, kGridF, kSide, kSide, 2, spdlog::get("IQPlane"));
    tile.setRegion(0, 0, 0, 0, kOrigin, {0.0, kChannelHz});
    auto batch = make_batch(kOrigin + c.startRows * kRowPeriod, 4, 8);
    std::vector<cv::Mat> scratch;
    cv::Mat scratchMask;
    EXPECT_THAT(
        [&] {
            // The tile gets the batch's total time span, not its row period. Its 4 rows over 4 *
            // 1.02 periods therefore make each row 1.02 pixels high, while batch.rowPeriod is not
            // used.
            tile.addSpectrum(batch.iq, batch.mask, scratch, scratchMask, batch.startTime, c.lowHz, 4 * c.rowPeriod,
                             c.bandwidthHz);
        },
        ThrowsMessage<std::runtime_error>(StartsWith(c.message)));
}

// Each case breaks one condition. A bandwidth of 8160 Hz over 8 bins gives 1020 Hz per bin against
// pixels of 1000 Hz, a scale of 1.02; 500 Hz is half a bin, and 0.5 rows is half a pixel in time.
INSTANTIATE_TEST_SUITE_P(
    Cases, IQPlacementTest,
    ::testing::Values(PlacementRefusal{"BinsTwoPercentWide", 0.0, 8160.0, 0, kRowPeriod, "Frequency scale is not near 1"},
                      PlacementRefusal{"RowsTwoPercentLong", 0.0, 8000.0, 0, kRowPeriod * 1.02, "Time scale is not near 1"},
                      PlacementRefusal{"HalfABinOff", 500.0, 8000.0, 0, kRowPeriod, "Freq shift is not near integer"},
                      PlacementRefusal{"HalfARowOff", 0.0, 8000.0, 0.5, kRowPeriod, "Time shift is not near integer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IQTilesTest, SliversOfLessThanATenthOfAPixelAreSkipped) {
    struct Case {
        const char* name;
        double lowHz;
        double startRows;
    };
    // The tile spans 0 .. 4 kHz and 4 rows; each batch only grazes one edge.
    const Case cases[] = {{"GrazesRightEdge", 3990.0, 0}, {"GrazesLeftEdge", -7990.0, 0}, {"GrazesBottom", 0.0, 3.95}};
    // The overlaps are 10 Hz of a 1000 Hz pixel on the left and right (0.01 pixel) and 0.05 of a
    // row at the bottom. They return kAdded instead of throwing for a shift that is not whole, and
    // the bottom case does not report kRowComplete although its batch runs past the tile.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IQTile tile(kGridT, kGridF, kSide, kSide, 2, spdlog::get("IQPlane"));
        tile.setRegion(0, 0, 0, 0, kOrigin, {0.0, kChannelHz});
        auto batch = make_batch(kOrigin + c.startRows * kRowPeriod, 4, 8);
        std::vector<cv::Mat> scratch;
        cv::Mat scratchMask;
        EXPECT_EQ(tile.addSpectrum(batch.iq, batch.mask, scratch, scratchMask, batch.startTime, c.lowHz,
                                   4 * kRowPeriod, kChannelHz),
                  add_result::kAdded);
        EXPECT_EQ(cv::countNonZero(tile.mask()), 0);
    }
}

// --- writer ----------------------------------------------------------------------------------

// Samples whose log magnitudes run from `low` to `high` over the 16 pixels, phase 1 rad.
cv::Mat log_magnitude_ramp(double low, double high) {
    cv::Mat samples(4, 4, CV_32FC2);
    for (int i = 0; i < 16; ++i) {
        // The log magnitude rises evenly with the pixel number, row by row: for 2 to 9, pixel 0
        // has magnitude exp(2) and pixel 15 exp(9).
        const double magnitude = std::exp(low + (high - low) * i / 15.0);
        samples.at<cv::Vec2f>(i / 4, i % 4) =
            cv::Vec2f(static_cast<float>(magnitude * std::cos(1.0)), static_cast<float>(magnitude * std::sin(1.0)));
    }
    return samples;
}

cv::Mat constant_samples(std::complex<float> z) { return cv::Mat(4, 4, CV_32FC2, cv::Scalar(z.real(), z.imag())); }

// Undoes the encoding, in which a pixel is log magnitude * scale + offset. Only channels 0 and 1,
// the magnitudes of the two polarisations, can be read this way; channels 2 and 3 hold their
// phases.
double decoded_log_magnitude(const cv::Mat& image, int r, int c, int channel, const IQTileWriter::Encoding& e) {
    return (image.at<cv::Vec4b>(r, c)[channel] - e.offset) / e.scale;
}

TEST_F(IQTilesTest, EncodesLogMagnitudesOverTheRangeOfBothPolarisations) {
    IQTileWriter writer(dir_.path().string(), 0, kBasename);
    const cv::Mat mask(4, 4, CV_8UC1, cv::Scalar(255));
    const auto e = writer.encodeTile({log_magnitude_ramp(2.0, 9.0), log_magnitude_ramp(2.0, 9.0)}, mask);
    // The scale is 255 / 9, not 255 / 7: the grey range starts at 0 although the smallest log
    // magnitude is 2, which is also why the offset is 0.
    EXPECT_NEAR(e.scale, 28.333334f, 1e-5);
    EXPECT_EQ(e.offset, 0.0f);
    const cv::Mat& image = writer.image();
    ASSERT_EQ(image.type(), CV_8UC4);
    // 2 * 28.3333 = 56.67, rounded to 57.
    EXPECT_EQ(image.at<cv::Vec4b>(0, 0)[0], 57);
    EXPECT_EQ(image.at<cv::Vec4b>(0, 0)[1], 57);
    EXPECT_EQ(image.at<cv::Vec4b>(0, 0)[2], 41);  // 1 rad * 255 / 2 pi = 40.58
}

// A polarisation without any spread of its own must neither upset the shared scale nor be lost:
// both are encoded over the range set by the larger one, up to 9.
TEST_F(IQTilesTest, AConstantPolarisationKeepsBothPolarisations) {
    IQTileWriter writer(dir_.path().string(), 0, kBasename);
    const cv::Mat mask(4, 4, CV_8UC1, cv::Scalar(255));
    const cv::Mat varying = log_magnitude_ramp(2.0, 9.0);
    const cv::Mat constant = constant_samples({3.0f, 4.0f});  // |z| = 5, phase 0.9273 rad
    const auto e = writer.encodeTile({varying, constant}, mask);
    EXPECT_NEAR(e.scale, 255.0 / 9.0, 1e-4);
    for (int i = 0; i < 16; ++i) {
        const int r = i / 4;
        const int c = i % 4;
        // Rounding to a whole grey level moves a value by at most half a level, which is 0.5 /
        // scale in log magnitude, or about 0.018 here.
        EXPECT_NEAR(decoded_log_magnitude(writer.image(), r, c, 0, e), 2.0 + 7.0 * i / 15.0, 0.5 / e.scale + 1e-4);
        EXPECT_NEAR(decoded_log_magnitude(writer.image(), r, c, 1, e), std::log(5.0), 0.5 / e.scale + 1e-4);
        // The second polarisation's phase: 0.9273 * 255 / 2 pi = 37.63, rounded to 38.
        EXPECT_EQ(writer.image().at<cv::Vec4b>(r, c)[3], 38);
    }
}

TEST_F(IQTilesTest, TilesWithoutFullCoverageEncodeAsMidGrey) {
    IQTileWriter writer(dir_.path().string(), 0, kBasename);
    // 254 is one step short of full coverage, so not one pixel counts as covered and there are no
    // magnitudes to take a range from.
    const cv::Mat partial(4, 4, CV_8UC1, cv::Scalar(254));
    const auto e = writer.encodeTile({log_magnitude_ramp(2.0, 9.0), log_magnitude_ramp(1.0, 3.0)}, partial);
    // With no range to map, scale 1 and offset 0 are stored, so dividing by the scale when
    // decoding stays defined.
    EXPECT_EQ(e.scale, 1.0f);
    EXPECT_EQ(e.offset, 0.0f);
    EXPECT_EQ(writer.image().at<cv::Vec4b>(2, 2), cv::Vec4b(128, 128, 128, 128));
}

TEST_F(IQTilesTest, RefusesTilesThatAreNotTwoComplexPolarisations) {
    IQTileWriter writer(dir_.path().string(), 0, kBasename);
    const cv::Mat mask(4, 4, CV_8UC1, cv::Scalar(255));
    EXPECT_THAT([&] { writer.encodeTile({log_magnitude_ramp(0, 1)}, mask); },
                ThrowsMessage<std::runtime_error>(testing::Eq("tile->size() != 2: 1")));
    EXPECT_THAT([&] { writer.encodeTile({log_magnitude_ramp(0, 1), cv::Mat(4, 4, CV_32FC1)}, mask); },
                ThrowsMessage<std::runtime_error>(StartsWith("tile->at(1).type() != CV_32FC2")));

    // A tile built for one polarisation takes the same refusal through saveTile as through
    // encodeTile.
    auto single = std::make_shared<IQTile>(kGridT, kGridF, kSide, kSide, 1, spdlog::get("IQPlane"));
    single->setRegion(0, 0, 0, 0, kOrigin, {0.0, kChannelHz});
    EXPECT_THROW(writer.saveTile(single), std::runtime_error);
    // The metadata file exists but is still empty, so a refused tile leaves no record behind.
    EXPECT_EQ(std::filesystem::file_size(iqm_path(dir_.path().string(), kBasename, true)), 0u);
}

TEST_F(IQTilesTest, SavedTileCarriesKeysOriginImageAndDigest) {
    auto writer = std::make_shared<IQTileWriter>(dir_.path().string(), 0, kBasename);
    auto plane = makePlane(true, writer);
    plane->setActiveChannels(kOrigin, 3, 1, kChannelHz, 1.4e9, {0.0, 2.0e9});
    // Set before the batch is added; the value must turn up both in the metadata record and inside
    // the stored tile.
    plane->setFrontEndSetting(5);
    plane->setTime(kOrigin);
    ASSERT_EQ(plane->addSpectrum(make_batch(kOrigin, 4, 8), 4, 0), add_result::kAdded);
    plane->saveTiles();
    EXPECT_FALSE(plane->hasUnsavedTiles());

    const std::string dir = dir_.path().string();
    const auto records = test::read_records<IQMetadatum>(iqm_path(dir, kBasename, true));
    // One channel of 8 bins makes two tiles of 4 columns, stored in order of frequency index, so
    // record i is tile fi = i.
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const IQMetadatum& record = *records[i];
        EXPECT_EQ(record.ti, 0);
        EXPECT_EQ(record.fi, static_cast<std::int64_t>(i));
        EXPECT_EQ(record.fes, 5);
        EXPECT_EQ(record.ci, 3);
        const auto bytes = test::tile_bytes(record, [&](std::uint64_t n) { return iqs_path(dir, kBasename, n, true); });
        Bytes32 digest{};
        blake3_hash(bytes.data(), bytes.size(), digest);
        // The recorded hash covers exactly the stored bytes of the tile, so a reader can check
        // them before parsing.
        EXPECT_EQ(digest, record.hash);

        // FlatBuffers accessors follow offsets without checking them, so the buffer is verified
        // before any field is read.
        flatbuffers::Verifier verifier(bytes.data(), bytes.size());
        ASSERT_TRUE(fb::VerifyIQSampleTileBuffer(verifier));
        const fb::IQSampleTile* table = fb::GetIQSampleTile(bytes.data());
        EXPECT_EQ(table->fi(), static_cast<std::int64_t>(i));
        EXPECT_EQ(table->fes(), 5);
        EXPECT_EQ(table->ci(), 3);
        ASSERT_NE(table->origin(), nullptr);
        EXPECT_EQ(table->origin()->originSec(), kOrigin.seconds);
        EXPECT_DOUBLE_EQ(table->origin()->originFrac(), kOrigin.fraction);
        EXPECT_DOUBLE_EQ(table->origin()->channelLowHz(), 1.4e9);
        ASSERT_NE(table->iqImage(), nullptr);
        const std::vector<std::uint8_t> png(table->iqImage()->begin(), table->iqImage()->end());
        // IMREAD_UNCHANGED keeps all four channels. The default colour mode would return three and
        // drop the second polarisation's phase.
        const cv::Mat image = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.type(), CV_8UC4);
        // Rebuild polarisation 0 of pixel (1, 2): column 4 * fi + 2 of batch row 1.
        const cv::Vec4b pixel = image.at<cv::Vec4b>(1, 2);
        const double magnitude = std::exp((pixel[0] - table->offset()) / table->scale());
        // The factor is 2 pi / 255, the inverse of the phase encoding.
        const double phase = pixel[2] * 0.024639942381096416;
        const std::complex<double> z = std::polar(magnitude, phase);
        const std::complex<double> expected(4.0 * static_cast<double>(i) + 2.0, 2.0);
        // Grey levels limit the precision: half a phase level is about 0.012 rad, an error of some
        // 1.2 % of the magnitude, so 5 % leaves room for the magnitude's rounding too.
        EXPECT_NEAR(std::abs(z - expected), 0.0, 0.05 * std::abs(expected));
    }
    // The hash the writer reports must equal one taken over the whole metadata file on disk.
    EXPECT_EQ(writer->getMetaHash(), blake3_file_hex(iqm_path(dir, kBasename, true)));
}

TEST_F(IQTilesTest, ARowSavedAtOnceStoresTheBytesOfItsTilesSavedOneByOne) {
    // The row's tiles are encoded in parallel but must be stored as saving them in turn
    // does, in the plane's order (channel, then frequency index), across a data-file roll-over.
    const auto run = [&](const std::string& folder, bool wholeRow) {
        auto writer = std::make_shared<IQTileWriter>(folder, 0, kBasename);
        // A limit this low makes the 12 small tiles of a run spill into a second data file, which
        // the last check of the test confirms.
        writer->setDataFileLimit(3000);
        auto plane = makePlane(true, writer);
        plane->setActiveChannels(kOrigin, 0, 3, kChannelHz, 0.0, {0.0, 1.0e9});
        for (int row = 0; row < 2; ++row) {
            const PrecTime start = kOrigin + kGridT * row;
            plane->setTime(start);
            // Three channels of 8 bins need 24 columns and give 6 tiles per time row. A failed
            // ASSERT here leaves only the lambda, not the test.
            ASSERT_EQ(plane->addSpectrum(make_batch(start, 4, 24), 4, 0), add_result::kAdded);
            if (wholeRow) {
                plane->saveTiles();
            } else {
                for (const auto& [channel, tiles] : plane->tiles()) {
                    // The nested maps run by channel and then by frequency index, the order that
                    // saveTiles has to reproduce.
                    for (const auto& [index, tile] : tiles) writer->saveTile(tile);
                }
            }
            plane->recycleTiles();
        }
    };
    // Both runs use the same basename, so each needs its own folder.
    const std::string oneByOne = (dir_.path() / "one-by-one").string();
    const std::string wholeRows = (dir_.path() / "whole-rows").string();
    run(oneByOne, false);
    run(wholeRows, true);
    const auto records = test::read_records<IQMetadatum>(iqm_path(wholeRows, kBasename, true));
    EXPECT_GE(records.size(), 6u);
    EXPECT_EQ(test::read_file_bytes(iqm_path(oneByOne, kBasename, true)),
              test::read_file_bytes(iqm_path(wholeRows, kBasename, true)));
    for (std::uint64_t n = 0; std::filesystem::exists(iqs_path(oneByOne, kBasename, n, true)); ++n) {
        EXPECT_EQ(test::read_file_bytes(iqs_path(oneByOne, kBasename, n, true)),
                  test::read_file_bytes(iqs_path(wholeRows, kBasename, n, true)))
            << n;
    }
    EXPECT_TRUE(std::filesystem::exists(iqs_path(wholeRows, kBasename, 1, true)));  // rolled over
}

TEST_F(IQTilesTest, ResumeCutsTheFilesBackToTheCheckpoint) {
    const std::string dir = dir_.path().string();
    // Fills, saves and recycles one whole time row, so that the next call starts with no unsaved
    // tiles.
    const auto fill = [](IQPlane& plane, PrecTime start) {
        plane.setTime(start);
        plane.addSpectrum(make_batch(start, 4, 8), 4, 0);
        plane.saveTiles();
        plane.recycleTiles();
    };
    const auto run = [&](const std::string& folder, bool interrupt) {
        auto writer = std::make_shared<IQTileWriter>(folder, 0, kBasename);
        writer->setDataFileLimit(2000);
        auto plane = makePlane(true, writer);
        plane->setActiveChannels(kOrigin, 0, 1, kChannelHz, 0.0, {0.0, 1.0e9});
        fill(*plane, kOrigin);
        // The reference run stores rows 0 and 1 without a break; the interrupted run has to end up
        // with the same files.
        if (!interrupt) {
            fill(*plane, kOrigin + kGridT);
            return;
        }
        // The checkpoint is the writer's state after row 0. All of it must be read before more
        // rows are saved, since these values move on with the files.
        const std::string metaPath = writer->getMetaPath();
        const std::string dataPath = writer->getDataPath();
        const auto metaPosition = writer->getMetaPosition();
        const auto dataPosition = writer->getDataPosition();
        const auto fileIndex = writer->getFileIndex();
        const std::string hash = writer->getMetaHash();
        // Rows 5 to 8 do not occur in the reference run, so anything of them that survives the
        // resume shows up in the final comparison.
        for (int row = 5; row < 9; ++row) fill(*plane, kOrigin + kGridT * row);  // lost after the kill
        // The plane shares ownership of the writer, so it has to go first; otherwise the
        // assignment below would not destroy the old writer.
        plane.reset();
        writer = std::make_shared<IQTileWriter>(folder, 0, kBasename);
        // The limit is not part of the checkpoint and has to be set again, or the resumed run
        // could split its data files elsewhere than the reference run.
        writer->setDataFileLimit(2000);
        // The metadata cut back to the checkpoint must match the expected hash. The error names
        // the hash it found, and the same writer can still load the right checkpoint afterwards.
        EXPECT_THAT([&] { writer->loadCheckpoint(metaPath, dataPath, metaPosition, dataPosition, fileIndex, "00"); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("with iqm hash " + hash + " but expected 00")));
        writer->loadCheckpoint(metaPath, dataPath, metaPosition, dataPosition, fileIndex, hash);
        plane = makePlane(true, writer);
        plane->setActiveChannels(kOrigin, 0, 1, kChannelHz, 0.0, {0.0, 1.0e9});
        // The resumed run goes on with row 1, the first one after the checkpoint.
        fill(*plane, kOrigin + kGridT);
    };
    test::TempDir uninterrupted;
    run(uninterrupted.path().string(), false);
    run(dir, true);
    EXPECT_EQ(test::folder_contents(dir_.path() / "fragmented"),
              test::folder_contents(uninterrupted.path() / "fragmented"));
}

}  // namespace
}  // namespace telmora
