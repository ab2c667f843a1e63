/*
 * Turns complex tiles into PNG images inside FlatBuffers and appends them to the data series, each
 * followed by a metadata record with its position, size and hash. The pixel work takes two passes,
 * since both polarisations share one log-magnitude range that is known only after both are
 * measured. saveTile encodes and writes in sequence with the member scratch and builder, while
 * saveTiles encodes on worker threads, each job with a scratch and builder of its own, and appends
 * in tile order. buildersMutex_ guards the lists from which those are reused.
 */
#include "server/pipeline/level0/iq_tile_writer.h"

#include <algorithm>
#include <stdexcept>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tile_image.h"
#include "iq_tile_generated.h"
#include "server/pipeline/level0/iq_tile.h"
#include "server/pipeline/stage_support/jobs_ahead_in_order.h"
#include "server/pipeline/stage_support/stage_clock.h"
#include "common/logging.h"

namespace telmora {

namespace {

constexpr double kPhaseToPixel = 40.58451048843331;  // 255 / (2 pi)
// An encoding holds some 35 MB of scratch for a 1024 x 1024 tile, which the memory budget
// does not count: a few encoders only.
constexpr std::size_t kEncoders = 2;

const TileSeriesNaming kIQSeries{
    "IQTileWriter", "iqs", "iqm", "Failed to open iqs file {} in IQTileWriter after previous grew to the max size",
    iqs_path,       iqs_path_mkdirs, iqm_path, iqm_path_mkdirs, false};

}  // namespace

IQTileWriter::IQTileWriter(const std::string& directory, std::uint64_t firstFileIndex, const std::string& basename)
    : logger_(fetch_named_logger("IQWriter")),
      files_(logger_, directory, basename, firstFileIndex, kIQSeries),
      encoders_(std::make_unique<WorkerPool>(kEncoders)) {}

// Works in the member scratch, so the picture is read through image() and lasts until the next
// encodeTile or saveTile overwrites it.
IQTileWriter::Encoding IQTileWriter::encodeTile(const std::vector<cv::Mat>& samples, const cv::Mat& mask) {
    return encodeImage(samples, mask, scratch_);
}

IQTileWriter::Encoding IQTileWriter::encodeImage(const std::vector<cv::Mat>& samples, const cv::Mat& mask,
                                                 Scratch& scratch) const {
    cv::Mat& image_ = scratch.image;
    cv::Mat& validMask_ = scratch.validMask;
    std::vector<cv::Mat>& parts_ = scratch.parts;
    std::vector<cv::Mat>& magnitudes_ = scratch.magnitudes;
    std::vector<cv::Mat>& phases_ = scratch.phases;
    std::vector<cv::Mat>& planes_ = scratch.planes;
    if (samples.size() != 2) throw std::runtime_error(fmt::format("tile->size() != 2: {}", samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].type() != CV_32FC2) {
            throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", i, samples[i].type()));
        }
    }

    Encoding encoding;
    image_.create(samples[0].size(), CV_8UC4);
    // This fill is what an image without valid pixels keeps; the early return below then leaves
    // scale 1 and offset 0. Otherwise the merge at the end overwrites it.
    image_.setTo(cv::Scalar::all(128));
    // A plain loop rather than cv::threshold, which would take OpenCV's threads (see saveTiles).
    validMask_.create(mask.size(), CV_8UC1);
    for (int r = 0; r < mask.rows; ++r) {
        const std::uint8_t* in = mask.ptr<std::uint8_t>(r);
        std::uint8_t* out = validMask_.ptr<std::uint8_t>(r);
        // Only a mask value of 255 counts as valid; lower values are left out of the range search.
        for (int c = 0; c < mask.cols; ++c) out[c] = in[c] > 254 ? 255 : 0;
    }
    if (cv::countNonZero(validMask_) == 0) {
        logger_->warn("mask all zeros");
        return encoding;
    }

    magnitudes_.resize(2);
    phases_.resize(1);
    planes_.resize(4);
    double low = 0;
    double high = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        cv::split(samples[i], parts_);
        cv::cartToPolar(parts_[0], parts_[1], magnitudes_[i], phases_[0], false);
        // The phases map alone: to their plane at once, so one scratch serves both polarisations.
        phases_[0].convertTo(planes_[2 + i], CV_8U, kPhaseToPixel, 0.0);
        // The small addend keeps the logarithm finite: a zero sample becomes about -23.03 instead
        // of minus infinity.
        magnitudes_[i] += 1e-10;
        cv::log(magnitudes_[i], magnitudes_[i]);
        double mn = 0;
        double mx = 0;
        // The search is masked because unfilled pixels hold zeros, whose logarithm of -23.03 would
        // stretch the range and cost the valid pixels contrast.
        cv::minMaxLoc(magnitudes_[i], &mn, &mx, nullptr, nullptr, validMask_);
        // A constant polarisation is mapped by the shared range like the other one.
        if (mn >= mx) logger_->warn("minVal >= maxVal: {} vs {}", mn, mx);
        low = std::min(low, mn);
        high = std::max(high, mx);
    }

    if (high > low) {
        // Maps low to 0 and high to 255. For low -4 and high 6 the scale is 25.5 and the offset
        // 102, so a logarithm of 0 lands on 102.
        encoding.scale = static_cast<float>(255.0 / (high - low));
        encoding.offset = static_cast<float>(static_cast<double>(encoding.scale) * -low);
    } else {
        // The range always holds 0, so here every valid log magnitude is 0: store it as 128.
        encoding.offset = 128.0f;
    }

    // The conversion rounds and saturates, so a masked-out sample below the range becomes 0 rather
    // than wrapping round.
    for (std::size_t i = 0; i < 2; ++i) {
        magnitudes_[i].convertTo(planes_[i], CV_8U, static_cast<double>(encoding.scale),
                                 static_cast<double>(encoding.offset));
    }
    cv::merge(planes_, image_);
    return encoding;
}

void IQTileWriter::encodeBuffer(const IQTile& tile, Scratch& scratch, flatbuffers::FlatBufferBuilder& builder) const {
    const Encoding encoding = encodeImage(tile.samples(), tile.mask(), scratch);
    encode_png_into(scratch.image, scratch.imageBytes);
    // The tile's own mask is stored, not the thresholded one, so values below 255 survive in the
    // file.
    encode_png_into(tile.mask(), scratch.maskBytes);

    // Clearing keeps the builder's memory. Both vectors must be complete before the table is
    // begun, because FlatBuffers does not allow one object to be built inside another.
    builder.Clear();
    const auto imageVector = builder.CreateVector(scratch.imageBytes);
    const auto maskVector = builder.CreateVector(scratch.maskBytes);
    const PrecTime origin = tile.origin();
    const fb::IQTileOrigin tileOrigin(origin.seconds, origin.fraction, tile.channelLow());
    const auto table = fb::CreateIQSampleTile(builder, 0, tile.ti(), tile.fi(), tile.fes(), tile.ci(), &tileOrigin,
                                              encoding.scale, encoding.offset, imageVector, maskVector);
    builder.Finish(table);
}

// The builder owns the bytes, so it must not be cleared or reused until this returns. The data is
// appended before the record because the record needs the file and start that appendTile reports.
void IQTileWriter::writeBuffer(const IQTile& tile, const flatbuffers::FlatBufferBuilder& builder) {
    const std::uint8_t* bytes = builder.GetBufferPointer();
    const std::size_t size = builder.GetSize();

    StagePhase writing(clock_, StageClock::Phase::Write);
    const auto placement = files_.appendTile(bytes, size);
    Bytes32 digest{};
    {
        StagePhase hashing(clock_, StageClock::Phase::HashCipher);
        blake3_hash(bytes, size, digest);
    }
    MetadatumRecord record{};
    IQMetadatum(tile.ti(), tile.fi(), tile.fes(), tile.ci(), placement.start, size, placement.file, digest)
        .serialize(record);
    files_.appendRecord(record);
}

void IQTileWriter::saveTile(const std::shared_ptr<IQTile>& tile) {
    StagePhase encoding_phase(clock_, StageClock::Phase::Encode);
    // One builder for every tile, grown to the largest buffer (the bytes do not depend on
    // it): no copy per doubling and no fresh memory per tile.
    if (!builder_) builder_ = std::make_unique<flatbuffers::FlatBufferBuilder>(1 << 20);
    encodeBuffer(*tile, scratch_, *builder_);
    writeBuffer(*tile, *builder_);
}

// Hands out a spare builder, already grown by earlier tiles, or a new one when the list is empty.
// The lock covers just the list; a new builder is made outside it.
std::unique_ptr<flatbuffers::FlatBufferBuilder> IQTileWriter::takeBuilder() {
    {
        const std::lock_guard lock(buildersMutex_);
        if (!spareBuilders_.empty()) {
            auto builder = std::move(spareBuilders_.back());
            spareBuilders_.pop_back();
            return builder;
        }
    }
    return std::make_unique<flatbuffers::FlatBufferBuilder>(1 << 20);
}

// The builder goes back with its old contents, which encodeBuffer clears before the next use.
void IQTileWriter::recycle(std::unique_ptr<flatbuffers::FlatBufferBuilder> builder) {
    const std::lock_guard lock(buildersMutex_);
    spareBuilders_.push_back(std::move(builder));
}

void IQTileWriter::saveTiles(const std::vector<std::shared_ptr<IQTile>>& tiles) {
    const std::size_t count = tiles.size();
    // Each job uses only the slot of its own tile index, so the encoders can fill this vector
    // without a lock.
    std::vector<std::unique_ptr<flatbuffers::FlatBufferBuilder>> buffers(count);
    // Encodings run at most this far ahead of the writing, so that few buffers wait.
    const std::size_t ahead = encoders_->size();
    // One per encoding at work, freed with the row: a row's scratch is dear to hold between rows.
    std::vector<std::unique_ptr<Scratch>> scratches;
    const auto encode = [this, &tiles, &buffers, &scratches](std::size_t i) {
        std::unique_ptr<Scratch> scratch;
        {
            // The same mutex guards this call's scratch list and the spare builders. It is
            // released before the slow encoding, and takeBuilder locks it again, so it must not be
            // held across that call.
            const std::lock_guard lock(buildersMutex_);
            if (!scratches.empty()) {
                scratch = std::move(scratches.back());
                scratches.pop_back();
            }
        }
        if (!scratch) scratch = std::make_unique<Scratch>();
        auto builder = takeBuilder();
        encodeBuffer(*tiles[i], *scratch, *builder);
        buffers[i] = std::move(builder);
        const std::lock_guard lock(buildersMutex_);
        scratches.push_back(std::move(scratch));
    };
    const auto write = [this, &tiles, &buffers](std::size_t i) {
        writeBuffer(*tiles[i], *buffers[i]);
        recycle(std::move(buffers[i]));
    };
    // The jobs refer to this function's locals, so all of them must have ended before this call
    // returns. Appending in index order makes the file positions follow the tile order.
    run_jobs_ahead_in_order(*encoders_, count, ahead, encode, write, clock_, StageClock::Phase::Encode);
}

// Only the files carry a position; scratches and builders are refilled for each tile and need no
// restoring.
void IQTileWriter::loadCheckpoint(const std::string& metaPath, const std::string& dataPath, std::uint64_t metaPosition,
                                  std::uint64_t dataPosition, std::uint64_t fileIndex,
                                  const std::string& expectedHash) {
    logger_->info("Loading checkpoint for IQTileWriter");
    files_.restore(metaPath, dataPath, metaPosition, dataPosition, fileIndex, expectedHash);
}

}  // namespace telmora
