/*
 * Turns finished tiles into stored records: power is mapped to 8 bits, power and mask are
 * PNG-encoded into a FlatBuffer, the buffer is appended to a data file, and a record with its
 * position and BLAKE3 digest follows in the metadata file. A single tile passes through these
 * steps on the calling thread with the writer's own scratch images. Several tiles are encoded on a
 * worker pool with scratch per thread, while writing keeps the order given. Finished builders
 * return to a mutex-guarded list after their bytes are written and serve later encodings.
 */
#include "server/pipeline/level0/tile0_writer.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tile_image.h"
#include "common/logging.h"
#include "server/pipeline/stage_support/jobs_ahead_in_order.h"
#include "server/pipeline/stage_support/stage_clock.h"
#include "server/pipeline/level0/tile0.h"
#include "spectrogram_tile_generated.h"

namespace telmora {

namespace {

// Sets how finely the range can be clipped: valid pixels spanning 100 dB give bins of 0.05 dB.
constexpr int kHistogramBins = 2000;

const TileSeriesNaming kSpectrogramSeries{
    "Tile0Writer", "tms", "tmm", "Faied to open tms file {} in Tile0Writer after previous grew to the max size",
    tms_path,      tms_path_mkdirs, tmm_path, tmm_path_mkdirs, true};

}  // namespace

// logger_ is declared before files_, so it is already set when files_ is built from it. The pool
// gets at least one thread, whatever OpenCV reports.
Tile0Writer::Tile0Writer(const std::string& directory, std::uint64_t firstFileIndex, const std::string& basename,
                         double lowerFraction, double upperFraction)
    : logger_(fetch_named_logger("Stage1Writer")),
      lowerFraction_(lowerFraction),
      upperFraction_(upperFraction),
      files_(logger_, directory, basename, firstFileIndex, kSpectrogramSeries),
      encoders_(std::make_unique<WorkerPool>(static_cast<std::size_t>(std::max(1, cv::getNumThreads())))) {}

// Works in the member images, which saveTile also overwrites, so quantisedImage() shows the result
// of whichever ran last.
Tile0Writer::Quantisation Tile0Writer::scaleToBytes(const cv::Mat& power, const cv::Mat& mask) {
    return quantise(power, mask, quantised_, validMask_);
}

// The two image parameters hide the members of the same name: everything here is written to the
// caller's scratch, which is what lets several threads quantise at once.
Tile0Writer::Quantisation Tile0Writer::quantise(const cv::Mat& power, const cv::Mat& mask, cv::Mat& quantised_,
                                                cv::Mat& validMask_) const {
    Quantisation result;
    quantised_.create(power.size(), CV_8UC1);
    // Mid-grey is what remains when no pixel is fully covered; in the other cases convertTo
    // overwrites it.
    quantised_.setTo(128);
    // A plain loop rather than cv::threshold, which would take OpenCV's threads (see saveTiles).
    validMask_.create(mask.size(), CV_8UC1);
    for (int r = 0; r < mask.rows; ++r) {
        const std::uint8_t* in = mask.ptr<std::uint8_t>(r);
        std::uint8_t* out = validMask_.ptr<std::uint8_t>(r);
        int c = 0;
#if defined(__SSE2__)
        // Above 254 is 255 itself: the byte comparison gives 255 or 0 directly.
        const __m128i full = _mm_set1_epi8(static_cast<char>(255));
        // Sixteen pixels at a time; the loop below takes the rest, so a row of 100 gives 96 here
        // and 4 there. Without SSE2 that loop handles the whole row.
        for (; c + 16 <= mask.cols; c += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm_cmpeq_epi8(bytes, full));
        }
#endif
        for (; c < mask.cols; ++c) out[c] = in[c] > 254 ? 255 : 0;
    }
    // Returns with scale 1, offset 0 and no range, which callers pass on as an empty optional. It
    // also keeps the histogram's division by the valid count away from zero.
    if (cv::countNonZero(validMask_) == 0) {
        logger_->warn("mask all zeros");
        return result;
    }

    double minDb = 0;
    double maxDb = 0;
    // Only fully covered pixels set the range. The others are still converted below and saturate
    // at 0 or 255 if they lie outside it.
    cv::minMaxLoc(power, &minDb, &maxDb, nullptr, nullptr, validMask_);
    if (minDb >= maxDb) {
        // One value everywhere: keep it exactly, as pixel 128 at unit scale.
        logger_->warn("minDB >= maxDB: {} vs {}", minDb, maxDb);
        // A tile at -90 dB throughout gets offset 218, and -90 + 218 is 128. Dividing by the
        // zero-width range is avoided.
        result.offset = static_cast<float>(128.0 - minDb);
        power.convertTo(quantised_, CV_8U, 1.0, static_cast<double>(result.offset));
        result.range = PowerRange{minDb, maxDb};
        return result;
    }

    PowerRange range{minDb, maxDb};
    if (lowerFraction_ > 0 || upperFraction_ < 1) {
        if (auto clipped = clippedRange(power, validMask_, minDb, maxDb)) range = *clipped;
    }
    // For -100 to -49 dB the scale is 255 / 51 = 5 and the offset 500, so -100 maps to 0 and -49
    // to 255. Values outside a clipped range saturate.
    result.scale = static_cast<float>(255.0 / (range.second - range.first));
    // Uses the scale already rounded to float, since that is the value stored with the tile and
    // the offset has to match it.
    result.offset = static_cast<float>(-range.first * static_cast<double>(result.scale));
    power.convertTo(quantised_, CV_8U, static_cast<double>(result.scale), static_cast<double>(result.offset));
    result.range = range;
    return result;
}

// The range between the given fractions of the valid pixels, from a histogram of 2000 bins.
std::optional<Tile0Writer::PowerRange> Tile0Writer::clippedRange(const cv::Mat& power, const cv::Mat& validMask_,
                                                                 double minDb, double maxDb) const {
    // calcHist excludes the upper limit, so it is moved up by half a bin to count pixels at maxDb.
    // For 0 to 100 dB the limit is 100.025 and 100 lands in the last bin.
    const float ranges[] = {static_cast<float>(minDb),
                            static_cast<float>(maxDb + (maxDb - minDb) * 0.5 / kHistogramBins)};
    const float* histRanges[] = {ranges};
    const int channels[] = {0};
    const int bins[] = {kHistogramBins};
    cv::Mat histogram;
    cv::calcHist(&power, 1, channels, validMask_, histogram, 1, bins, histRanges, true, false);
    const double count = cv::countNonZero(validMask_);
    const double width = (maxDb - minDb) / kHistogramBins;

    // Climbs until the bins passed hold lowerFraction_ of the valid pixels. With 0.1 and shares
    // 0.04, 0.05 and 0.03 the sum reaches 0.12 at bin 2, whose bottom edge becomes the lower
    // bound. A fraction of 0 or less leaves -1, one bin width under minDb.
    int lower = -1;
    double below = 0;
    while (below < std::max(lowerFraction_, 0.0) && lower < kHistogramBins - 1) {
        ++lower;
        below += histogram.at<float>(lower) / count;
    }
    // The same from the top: with 0.9 and shares 0.04, 0.05 and 0.03 the rest falls to 0.88 at bin
    // 1997.
    int upper = kHistogramBins;
    double notAbove = 1;
    while (notAbove > std::min(upperFraction_, 1.0) && upper > 0) {
        --upper;
        notAbove -= histogram.at<float>(upper) / count;
    }
    // Moves from the bin's bottom edge to its top edge, so the bin where the walk stopped stays
    // inside the range.
    ++upper;
    // Happens when the fractions cross, as with a lower one of 0.9 and an upper one of 0.1 on
    // evenly spread values.
    if (lower >= upper) {
        // Clipping would leave no range; the full range of the valid pixels still maps them.
        logger_->warn("lowerInd >= upperInd");
        return std::nullopt;
    }
    return PowerRange{lower * width + minDb, upper * width + minDb};
}

Tile0Writer::EncodedTile Tile0Writer::encodeTile(const Tile0& tile, cv::Mat& quantised, cv::Mat& validMask,
                                                 std::vector<std::uint8_t>& powerImage,
                                                 std::vector<std::uint8_t>& maskImage) const {
    const Quantisation quantisation = quantise(tile.power(), tile.mask(), quantised, validMask);
    // The tile's own mask is stored, with its partial coverage values; the thresholded validMask
    // serves only the quantising.
    return encodeImages({tile.ti(), tile.fi(), tile.tz(), tile.fz()}, quantised, tile.mask(), quantisation, powerImage,
                        maskImage);
}

Tile0Writer::EncodedTile Tile0Writer::encodeImages(const TileKey& key, const cv::Mat& power, const cv::Mat& mask,
                                                   const Quantisation& quantisation,
                                                   std::vector<std::uint8_t>& powerImage,
                                                   std::vector<std::uint8_t>& maskImage) const {
    encode_png_into(power, powerImage);
    encode_png_into(mask, maskImage);

    // Room for the whole buffer from the start: growing from a small builder would copy the
    // images again at every doubling. The finished bytes depend neither on the starting size
    // nor on the builder's earlier use.
    const std::size_t room = 2 * powerImage.size() + maskImage.size() + 1024;
    EncodedTile encoded{takeBuilder(room), quantisation.range};
    flatbuffers::FlatBufferBuilder& builder = *encoded.builder;
    // FlatBuffers does not allow a vector to be built inside an open table, so all three come
    // before the table.
    const auto mean = builder.CreateVector(powerImage);
    const auto peak = builder.CreateVector(powerImage);
    const auto maskVector = builder.CreateVector(maskImage);
    const auto table = fb::CreateSpectrogramTile(builder, 0, key.ti, key.fi, static_cast<std::int32_t>(key.tz),
                                                 static_cast<std::int32_t>(key.fz), quantisation.scale,
                                                 quantisation.offset, mean, peak, maskVector);
    builder.Finish(table);
    return encoded;
}

std::unique_ptr<flatbuffers::FlatBufferBuilder> Tile0Writer::takeBuilder(std::size_t room) const {
    {
        const std::lock_guard lock(buildersMutex_);
        if (!spareBuilders_.empty()) {
            auto builder = std::move(spareBuilders_.back());
            spareBuilders_.pop_back();
            // Clear drops the old contents but keeps the allocation, which is the point of reusing
            // a builder. `room` has no effect on this path.
            builder->Clear();
            return builder;
        }
    }
    return std::make_unique<flatbuffers::FlatBufferBuilder>(room);
}

void Tile0Writer::recycle(EncodedTile& encoded) const {
    // Enough for the rows of tiles encoded at once; more would only hold memory.
    constexpr std::size_t kMaxSpare = 256;
    const std::lock_guard lock(buildersMutex_);
    if (encoded.builder && spareBuilders_.size() < kMaxSpare) spareBuilders_.push_back(std::move(encoded.builder));
    // Frees the builder when the list is full and does nothing when it was moved there. Either way
    // the encoded tile has lost its bytes, so it must be written first.
    encoded.builder.reset();
}

// Reaches only builders resting in the list; one still held by an encoded tile joins it again when
// recycled.
void Tile0Writer::releaseSpareBuffers() {
    const std::lock_guard lock(buildersMutex_);
    spareBuilders_.clear();
}

std::optional<Tile0Writer::PowerRange> Tile0Writer::saveTile(const std::shared_ptr<Tile0>& tile) {
    EncodedTile encoded = encodeTile(*tile, quantised_, validMask_, powerImage_, maskImage_);
    writeEncoded({tile->ti(), tile->fi(), tile->tz(), tile->fz()}, encoded, clock_);
    const std::optional<PowerRange> range = encoded.range;
    recycle(encoded);
    return range;
}

std::vector<std::optional<Tile0Writer::PowerRange>> Tile0Writer::saveTiles(
    const std::vector<std::shared_ptr<Tile0>>& tiles) {
    return saveTiles(tiles, clock_);
}

std::vector<std::optional<Tile0Writer::PowerRange>> Tile0Writer::saveTiles(
    const std::vector<std::shared_ptr<Tile0>>& tiles, StageClock* clock) {
    // Quantising and PNG-encoding dominate a save and each tile's is independent: encode
    // them all at once, each thread with its own scratch kept from row to row.
    const auto encode = [this, &tiles](std::size_t i) {
        // These outlive the call, so a pool thread reuses its images for later tiles instead of
        // allocating them again.
        thread_local cv::Mat quantised;
        thread_local cv::Mat validMask;
        thread_local std::vector<std::uint8_t> powerImage;
        thread_local std::vector<std::uint8_t> maskImage;
        return encodeTile(*tiles[i], quantised, validMask, powerImage, maskImage);
    };
    // Asked only when a tile is written, and tiles are held by reference, so they must not be
    // reset before saveTiles returns.
    const auto key = [&tiles](std::size_t i) {
        const Tile0& tile = *tiles[i];
        return TileKey{tile.ti(), tile.fi(), tile.tz(), tile.fz()};
    };
    return encodeAndWrite(tiles.size(), encode, key, clock);
}

std::vector<std::optional<Tile0Writer::PowerRange>> Tile0Writer::encodeAndWrite(
    std::size_t count, const std::function<EncodedTile(std::size_t)>& encode,
    const std::function<TileKey(std::size_t)>& key, StageClock* clock) {
    // Sized up front so that each encoding fills its own slot and the vector never moves while
    // threads write to it.
    std::vector<EncodedTile> encoded(count);
    // Encodings run at most this far ahead of the writing: enough to keep every encoder
    // busy, while the finished buffers waiting for their turn stay few and are reused.
    const std::size_t ahead = 2 * encoders_->size();
    std::vector<std::optional<PowerRange>> ranges;
    ranges.reserve(count);
    run_jobs_ahead_in_order(
        *encoders_, count, ahead, [&encode, &encoded](std::size_t i) { encoded[i] = encode(i); },
        [&](std::size_t i) {
            // Writing in index order is also what makes ranges[i] belong to tile i, as the ranges
            // are simply appended.
            writeEncoded(key(i), encoded[i], clock);
            ranges.push_back(encoded[i].range);
            // The buffer can take a tile of this very row that is still to be encoded.
            recycle(encoded[i]);
        },
        clock, StageClock::Phase::Encode);
    return ranges;
}

void Tile0Writer::writeEncoded(const TileKey& key, const EncodedTile& encoded, StageClock* clock) {
    const std::uint8_t* bytes = encoded.builder->GetBufferPointer();
    const std::size_t size = encoded.builder->GetSize();

    StagePhase writing(clock, StageClock::Phase::Write);
    // The data goes first because the record needs the file and start that this returns. If it
    // throws, no record points at missing data.
    const auto placement = files_.appendTile(bytes, size);
    Bytes32 digest{};
    {
        // The inner scope ends the hashing phase before the record is built and appended.
        StagePhase hashing(clock, StageClock::Phase::HashCipher);
        blake3_hash(bytes, size, digest);
    }
    MetadatumRecord record{};
    TelMetadatum(key.ti, key.fi, key.tz, key.fz, placement.start, size, placement.file,
                 digest)
        .serialize(record);
    files_.appendRecord(record);
}

void Tile0Writer::loadCheckpoint(const std::string& metaPath, const std::string& dataPath, std::uint64_t metaPosition,
                                 std::uint64_t dataPosition, std::uint64_t fileIndex, const std::string& expectedHash) {
    logger_->info("Loading checkpoint");
    // Restoring the files is enough: besides them the writer carries only settings, scratch images
    // and spare builders from tile to tile.
    files_.restore(metaPath, dataPath, metaPosition, dataPosition, fileIndex, expectedHash);
}

}  // namespace telmora
