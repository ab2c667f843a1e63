/*
 * Stores IQ tiles as lossy 8-bit PNG images inside FlatBuffers and records where each one went.
 * saveTile has encodeTile map log magnitude and phase to four image planes, packs the image, the
 * mask and the scaling into one buffer, appends that to the data file, and then appends a metadata
 * record with its position and BLAKE3 hash. Images, byte vectors and the builder are members
 * reused from tile to tile, so calls on one writer must not overlap.
 */
#include "server/pipeline/iq_tile_writer.h"

#include <algorithm>
#include <stdexcept>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "iq_tile_generated.h"
#include "server/pipeline/iq_tile.h"
#include "server/pipeline/stage_clock.h"
#include "common/logging.h"

namespace telmora {

namespace {

// cartToPolar returns radians from 0 to 2 pi, so a quarter turn becomes 63.75 and is stored as 64.
// Pixels 0 and 255 are neighbouring angles.
constexpr double kPhaseToPixel = 40.58451048843331;  // 255 / (2 pi)

const TileSeriesNaming kIQSeries{
    "IQTileWriter", "iqs", "iqm", "Failed to open iqs file {} in IQTileWriter after previous grew to the max size",
    iqs_path,       iqs_path_mkdirs, iqm_path, iqm_path_mkdirs, false};

// The name only selects the PNG encoder by its extension; the result goes to memory.
void encode_png(const cv::Mat& image, std::vector<std::uint8_t>& bytes) {
    if (!cv::imencode("image.png", image, bytes)) throw std::runtime_error("Failed to encode an IQ tile image as PNG");
}

}  // namespace

IQTileWriter::IQTileWriter(const std::string& directory, std::uint64_t firstFileIndex, const std::string& basename)
    : logger_(fetch_named_logger("IQWriter")), files_(logger_, directory, basename, firstFileIndex, kIQSeries) {}

// Leaves the picture in image_ and returns the scale and offset needed to read it: log magnitude =
// (pixel - offset) / scale. Planes 0 and 1 hold the log magnitudes of the two polarisations,
// planes 2 and 3 their phases. The mask must have the size of the samples.
IQTileWriter::Encoding IQTileWriter::encodeTile(const std::vector<cv::Mat>& samples, const cv::Mat& mask) {
    if (samples.size() != 2) throw std::runtime_error(fmt::format("tile->size() != 2: {}", samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].type() != CV_32FC2) {
            throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", i, samples[i].type()));
        }
    }

    Encoding encoding;
    image_.create(samples[0].size(), CV_8UC4);
    // This grey survives only when no pixel is valid; otherwise the merge at the end overwrites
    // it.
    image_.setTo(cv::Scalar::all(128));
    // Only mask values of 255 count as valid; 254 and below become 0.
    cv::threshold(mask, validMask_, 254, 255, cv::THRESH_BINARY);
    if (cv::countNonZero(validMask_) == 0) {
        logger_->warn("mask all zeros");
        return encoding;
    }

    magnitudes_.resize(2);
    phases_.resize(2);
    double low = 0;
    double high = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        cv::split(samples[i], parts_);
        cv::cartToPolar(parts_[0], parts_[1], magnitudes_[i], phases_[i], false);
        // Keeps the logarithm finite for zero samples, which end up near -23.03.
        magnitudes_[i] += 1e-10;
        cv::log(magnitudes_[i], magnitudes_[i]);
        double mn = 0;
        double mx = 0;
        cv::minMaxLoc(magnitudes_[i], &mn, &mx, nullptr, nullptr, validMask_);
        // A constant polarisation is mapped by the shared range like the other one.
        if (mn >= mx) logger_->warn("minVal >= maxVal: {} vs {}", mn, mx);
        // Both polarisations share one range that starts from 0. Logs between -2 and 3 give scale
        // 255 / 5 = 51 and offset 102, so -2 maps to 0, 0 to 102 and 3 to 255.
        low = std::min(low, mn);
        high = std::max(high, mx);
    }

    if (high > low) {
        encoding.scale = static_cast<float>(255.0 / (high - low));
        encoding.offset = static_cast<float>(static_cast<double>(encoding.scale) * -low);
    } else {
        // The range always holds 0, so here every valid log magnitude is 0: store it as 128.
        encoding.offset = 128.0f;
    }

    planes_.resize(4);
    for (std::size_t i = 0; i < 2; ++i) {
        // Uses the scale after rounding to float, the same value that is stored with the tile.
        // Masked pixels took no part in the range, so they may saturate at 0 or 255.
        magnitudes_[i].convertTo(planes_[i], CV_8U, static_cast<double>(encoding.scale),
                                 static_cast<double>(encoding.offset));
        phases_[i].convertTo(planes_[2 + i], CV_8U, kPhaseToPixel, 0.0);
    }
    cv::merge(planes_, image_);
    return encoding;
}

void IQTileWriter::saveTile(const std::shared_ptr<IQTile>& tile) {
    StagePhase encoding_phase(clock_, StageClock::Phase::Encode);
    const Encoding encoding = encodeTile(tile->samples(), tile->mask());
    encode_png(image_, imageBytes_);
    // The tile's own mask is stored, not the thresholded copy.
    encode_png(tile->mask(), maskBytes_);

    // One builder for every tile, sized for the whole buffer (the bytes depend on neither):
    // no copy per doubling and no fresh memory per tile.
    if (!builder_) {
        builder_ = std::make_unique<flatbuffers::FlatBufferBuilder>(imageBytes_.size() + maskBytes_.size() + 1024);
    }
    builder_->Clear();
    flatbuffers::FlatBufferBuilder& builder = *builder_;
    // FlatBuffers needs the vectors finished before the table that refers to them is started.
    const auto imageVector = builder.CreateVector(imageBytes_);
    const auto maskVector = builder.CreateVector(maskBytes_);
    const PrecTime origin = tile->origin();
    const fb::IQTileOrigin tileOrigin(origin.seconds, origin.fraction, tile->channelLow());
    const auto table = fb::CreateIQSampleTile(builder, 0, tile->ti(), tile->fi(), tile->fes(), tile->ci(), &tileOrigin,
                                              encoding.scale, encoding.offset, imageVector, maskVector);
    builder.Finish(table);
    // Points into the builder's memory, so it is valid only until the next tile clears the
    // builder.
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
    IQMetadatum(tile->ti(), tile->fi(), tile->fes(), tile->ci(), placement.start, size, placement.file, digest)
        .serialize(record);
    // Comes last because the record needs the placement returned by appendTile; if that call
    // throws, no record refers to the tile.
    files_.appendRecord(record);
}

// Restoring the files is enough, as the encoding buffers carry no state from one tile to the next.
void IQTileWriter::loadCheckpoint(const std::string& metaPath, const std::string& dataPath, std::uint64_t metaPosition,
                                  std::uint64_t dataPosition, std::uint64_t fileIndex,
                                  const std::string& expectedHash) {
    logger_->info("Loading checkpoint for IQTileWriter");
    files_.restore(metaPath, dataPath, metaPosition, dataPosition, fileIndex, expectedHash);
}

}  // namespace telmora
