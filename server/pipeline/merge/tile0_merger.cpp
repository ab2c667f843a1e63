/*
 * Combines stage-1 fragments into merged data and index files, spectrogram tiles first and IQ
 * tiles second when enabled. process() loads the checkpoint, saves an incomplete one, merges,
 * compares the merged indexes on disk with their running digests and only then saves a complete
 * one. Each kind first tries to rename its fragments; otherwise tiles are read, checked and
 * appended, with spectrogram tiles of equal position blended and repeated IQ tiles dropped. One
 * tile at a time passes through the shared `tileBuffer` and `digest`, so reading, checking and
 * writing must follow in that order.
 */
#include "server/pipeline/merge/tile0_merger.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "checkpoint_generated.h"
#include "common/regular_file.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/tile_byte_range.h"
#include "common/storage/tile_image.h"
#include "common/storage/tmc_metadata.h"
#include "common/png/gray_png_decoder.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "spectrogram_tile_generated.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// fseeko takes an off_t, so offsets are not held to the range of long as with fseek.
bool seek_to(std::FILE* file, std::uint64_t position) {
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

}  // namespace

// `metadata_` is moved from, so the later initialisers read the member `metadata`, which must be
// declared before them and must not be null. The two fragment digests are copied now because
// saveCheckpoint() later overwrites the metadata's fields with digests of the merged indexes.
Tile0Merger::Tile0Merger(const std::string& inputDir_, const std::string& outputDir_,
                         std::shared_ptr<TMCMetadata> metadata_)
    : inputDir(inputDir_),
      outputDir(outputDir_),
      metadata(std::move(metadata_)),
      basename(metadata->basename),
      enableIQ(metadata->enableIQ),
      fragmentedTmmHash(metadata->tmmHash),
      fragmentedIqmHash(metadata->iqmHash),
      logger(spdlog::get("Stage2")),
      tileHeight(metadata->tileSize.height),
      tileWidth(metadata->tileSize.width),
      gridSec(metadata->gridSec),
      gridHz(metadata->gridHz) {
    if (!logger) {
        throw std::runtime_error("Logger Stage2 is not registered");
    }
    logger->debug("Constructor start");
    std::error_code ec;
    if (!fs::exists(inputDir, ec)) {
        logger->error("Input path {} does not exist", inputDir);
    } else if (!fs::is_directory(inputDir, ec)) {
        logger->error("Input path {} is not a directory", inputDir);
    } else {
        logger->debug("Plane specs: {} x {} pixels = {}s x {}Hz", tileHeight, tileWidth, gridSec, gridHz);
        accumPower = cv::Mat(static_cast<int>(tileHeight), static_cast<int>(tileWidth), CV_32FC1);
        accumMask = cv::Mat(static_cast<int>(tileHeight), static_cast<int>(tileWidth), CV_8UC1);
    }
}

Tile0Merger::~Tile0Merger() = default;

// Only raises a flag. The merge loops look at it between tiles, so a tile being copied is finished
// first.
void Tile0Merger::request_stop() {
    stopFlag.exchange(true);
}

// A stop returns without the final save, leaving the incomplete checkpoint on disk. The next run
// then checks the fragment indexes against it and starts the merge again from the first tile.
void Tile0Merger::process(StageProgress& progress) {
    progress.stopped.store(false);
    if (loadCheckpoint()) {
        logger->info("Checkpoint indicates that merge is complete");
        progress.value.store(100.0);
        return;
    }
    // Saved before any output is produced: from here on the checkpoint is where the fragment index
    // digests are kept, as the metadata fields now take the merged ones.
    saveCheckpoint(false);
    logger->debug("process start");
    mergeTiles(progress);
    if (enableIQ && !stopRequested()) {
        mergeIQTiles(progress);
    }
    if (stopRequested()) {
        progress.stopped.store(true);
        return;
    }
    // The merged metadata must be on disk exactly as digested before the merge is
    // declared complete; a later resume would otherwise trust a damaged file.
    StagePhase hashing(&stageClock, StageClock::Phase::HashCipher);
    const std::string mergedTmm = tmm_path(outputDir, basename, false);
    const std::string tmmOnDisk = blake3_file_hex(mergedTmm);
    // The running digest covers either the records appended one by one or a moved index fed in
    // whole. Both must equal the hash of the finished file.
    if (tmmOnDisk != tmmDigest.hex()) {
        logger->error("tmm hash mismatch: {} != {}", tmmOnDisk, tmmDigest.hex());
        throw std::runtime_error("tmm hash mismatch");
    }
    if (enableIQ) {
        const std::string mergedIqm = iqm_path(outputDir, basename, false);
        const std::string iqmOnDisk = blake3_file_hex(mergedIqm);
        if (iqmOnDisk != iqmDigest.hex()) {
            logger->error("iqm hash mismatch: {} != {}", iqmOnDisk, iqmDigest.hex());
            throw std::runtime_error("iqm hash mismatch");
        }
    }
    // Reached only after the checks above, and the one place that marks the merge complete.
    saveCheckpoint(true);
}

// True means a finished merge whose fragment indexes still match. False means merge from the
// start, using the checkpoint's digests if it had them and the metadata's if not. A failed
// decryption or a changed index raises instead.
bool Tile0Merger::loadCheckpoint() {
    const std::string path = chk_path(outputDir, basename);
    if (!fs::exists(path)) {
        return false;
    }
    const auto cipher = read_regular_file(path);
    if (!cipher) {
        logger->error("Failed to open checkpoint file {} for reading", path);
        return false;
    }
    std::vector<std::uint8_t> plain;
    if (!aes256_cbc_decrypt(*cipher, metadata->encryption_key, metadata->encryption_iv, plain, logger)) {
        throw std::runtime_error("Failed to decrypt stage 2 checkpoint");
    }
    // FlatBuffers accessors follow stored offsets without checking them, so the buffer is verified
    // before anything is read from it.
    flatbuffers::Verifier verifier(plain.data(), plain.size());
    if (!fb::VerifyCheckpointBuffer(verifier)) {
        // Not a checkpoint this stage can trust: merge from the start.
        logger->warn("Checkpoint file {} does not verify; merging from the start", path);
        return false;
    }
    const fb::Checkpoint* root = fb::GetCheckpoint(plain.data());
    // saveCheckpoint() writes kind 1; a checkpoint of another kind says nothing about the merge.
    if (root->kind() != 1) {
        return false;
    }
    const fb::MergeCheckpoint* merge = root->merge();
    // Table fields are optional in FlatBuffers, so these can be null even in a buffer that
    // verifies.
    if (!merge || !merge->tmmHash() || !merge->iqmHash()) {
        logger->warn("Checkpoint file {} has no complete merge table; merging from the start", path);
        return false;
    }
    // These replace the values taken from the metadata, which an earlier saveCheckpoint() may have
    // overwritten with digests of the merged indexes.
    fragmentedTmmHash = merge->tmmHash()->str();
    fragmentedIqmHash = merge->iqmHash()->str();

    // Fragments moved into place by an earlier run are checked where they are now.
    const FragmentMove tmsMove(FragmentMove::Kind::Spectrogram, inputDir, outputDir, basename, dataFileLimit);
    const std::string computedTmm = blake3_file_hex(tmsMove.indexPath());
    if (computedTmm != fragmentedTmmHash) {
        logger->error("Fragmented tmm hash mismatch: {} != {}", fragmentedTmmHash, computedTmm);
        throw std::runtime_error("Fragmented tmm hash mismatch");
    }
    if (enableIQ) {
        // Tested separately so that an absent digest is reported as such and not as a mismatch.
        if (fragmentedIqmHash.empty()) {
            logger->error("Fragmented iqm hash is empty");
            throw std::runtime_error("Fragmented iqm hash is empty");
        }
        const FragmentMove iqMove(FragmentMove::Kind::IQ, inputDir, outputDir, basename, dataFileLimit);
        const std::string computedIqm = blake3_file_hex(iqMove.indexPath());
        if (computedIqm != fragmentedIqmHash) {
            logger->error("Fragmented iqm hash mismatch: {} != {}", fragmentedIqmHash, computedIqm);
            throw std::runtime_error("Fragmented iqm hash mismatch");
        }
    }
    // Reached only once the digests agree, so even a merge marked complete raises when a fragment
    // index has changed.
    return merge->complete();
}

// Stores two sets of digests: those of the fragment indexes in the checkpoint, and those of the
// merged indexes so far in the metadata. The digests are read here before merging and again at the
// end, so hex() must leave the hasher able to take more data.
void Tile0Merger::saveCheckpoint(bool complete) {
    StagePhase writing(&stageClock, StageClock::Phase::Write);
    logger->debug("saveCheckpoint start");
    flatbuffers::FlatBufferBuilder builder(1024);
    // FlatBuffers does not allow a string to be created while a table is being built, so both come
    // first.
    const auto tmmHash = builder.CreateString(fragmentedTmmHash);
    const auto iqmHash = builder.CreateString(fragmentedIqmHash);
    const auto merge = fb::CreateMergeCheckpoint(builder, complete, tmmHash, iqmHash);
    builder.Finish(fb::CreateCheckpoint(builder, 1, 0, merge));

    metadata->tmmHash = tmmDigest.hex();
    if (enableIQ) {
        metadata->iqmHash = iqmDigest.hex();
    }
    // The details go to disk before the checkpoint. A kill between the two writes leaves the
    // older, incomplete checkpoint, and the merge runs again; the reverse order could leave a
    // complete checkpoint beside outdated details.
    if (!write_collection_details(outputDir, metadata, logger, true)) {
        throw std::runtime_error("Failed to save tmc metadata during save checkpoint");
    }
    save_checkpoint(outputDir, metadata, builder, logger);
}

// Opens each needed fragment file once and keeps it open, since merged order can jump between
// files from tile to tile. Clearing the map first closes the files of the previous kind, whose
// numbers would otherwise collide.
void Tile0Merger::openInputFiles(const std::vector<std::uint64_t>& numbers, bool iqFiles) {
    inputFiles.clear();
    for (const std::uint64_t n : numbers) {
        // The list has one entry per tile, so the same file number usually comes up many times.
        if (inputFiles.count(n) != 0) {
            continue;
        }
        const std::string path = iqFiles ? iqs_path(inputDir, basename, n, true) : tms_path(inputDir, basename, n, true);
        if (iqFiles) {
            logger->debug("Opening iq file {}", path);
        } else {
            logger->debug("Opening tms file {}", path);
        }
        File file = open_regular_file(path);
        if (!file) {
            throw std::runtime_error(fmt::format("Unable to open fragment data file {}", path));
        }
        // Kept so that readTileBytes() can bound a record's range without asking the file system
        // for each tile.
        const std::uint64_t length = open_file_length(file.get(), path);
        inputFiles.emplace(n, InputFile{std::move(file), path, length});
    }
}

// Returns where the next `size` bytes go, moving to a new file when they would reach the limit.
// With a limit of 100 and 60 bytes written, 39 more stay at position 60, while 40 open the next
// file at 0. The position is not advanced here; appendTileBytes() does that after a successful
// write. FragmentMove::plan() repeats this rule and must change with it.
std::uint64_t Tile0Merger::reserveOutput(std::uint64_t size, const char* kind) {
    if (outputPosition + size >= dataFileLimit) {
        logger->info("{} file {} grew to the max size", kind, outputFileNumber);  // "tms" or "iqs"
        outputData.reset();
        ++outputFileNumber;
        const std::string path = std::string(kind) == "tms"
                                     ? tms_path_mkdirs(outputDir, basename, outputFileNumber, false)
                                     : iqs_path_mkdirs(outputDir, basename, outputFileNumber, false);
        outputData.reset(std::fopen(path.c_str(), "wb"));
        if (!outputData) {
            throw std::runtime_error(
                fmt::format("Failed to open {} file {} after previous grew to the max size", kind, outputFileNumber));
        }
        outputPosition = 0;
    }
    return outputPosition;
}

// Replaces the contents of `tileBuffer`, where the tile stays until the next call.
void Tile0Merger::readTileBytes(std::uint64_t file, std::uint64_t start, std::uint64_t size) {
    const auto it = inputFiles.find(file);
    if (it == inputFiles.end()) {
        throw std::runtime_error(fmt::format("No fragment data file {} is open", file));
    }
    const InputFile& input = it->second;
    // The fragment index may be damaged: its range is bounded by the file before the buffer is sized.
    if (const auto problem = tile_range_problem(input.path, start, size, input.length); !problem.empty()) {
        throw std::runtime_error(fmt::format("Fragment index record of data file {}: {}", file, problem));
    }
    StagePhase reading(&stageClock, StageClock::Phase::Read);
    // Resizing may move the buffer, so a tile pointer from an earlier getTMSData() is invalid from
    // here on.
    tileBuffer.resize(size);
    if (!seek_to(input.file.get(), start) || std::fread(tileBuffer.data(), 1, size, input.file.get()) != size) {
        throw std::runtime_error(fmt::format("Failed to read {} bytes at {} from fragment data file {}", size, start, file));
    }
}

// Besides comparing, this leaves the computed hash in `digest`, which writeTile() and
// writeIQTile() store in the output record.
bool Tile0Merger::tileBytesMatch(const Bytes32& expected) {
    StagePhase hashing(&stageClock, StageClock::Phase::HashCipher);
    blake3_hash(tileBuffer.data(), tileBuffer.size(), digest);
    return hash_differs(digest, expected) == 0;
}

// Returns true when the caller has nothing left to merge, either because the files were moved or
// because a stop was requested; process() tells the two apart by the stop flag. False means the
// tiles must be merged one by one.
bool Tile0Merger::moveFragments(FragmentMove& move, Blake3Hasher& metaDigest, const std::string& expectedIndexHash,
                                StageProgress& progress, double share) {
    std::optional<std::vector<std::uint8_t>> index;
    {
        StagePhase reading(&stageClock, StageClock::Phase::Read);
        // The raw bytes are needed in addition to the loaded records: plan() judges the file's own
        // record order, and the running digest takes the bytes as they stand.
        index = read_regular_file(move.indexPath());
    }
    // The hash is tested before planning, so plan() only sees bytes that match the digest. If the
    // hash fails, plan() is not called and its reason stays empty, which the log line uses to tell
    // the cases apart.
    if (!index || blake3_hex(index->data(), index->size()) != expectedIndexHash || !move.plan(*index)) {
        logger->debug("The fragments of {} are merged: {}", move.indexPath(),
                      move.reason().empty() ? "the index changed since it was loaded" : move.reason());
        // With the index already in place, falling back to a merge would open the output files for
        // writing and truncate the very data it needs to read.
        if (move.indexMoved()) {
            throw std::runtime_error(fmt::format(
                "The fragment index {} was put in place by an earlier run, but its files no longer match it",
                move.indexPath()));
        }
        return false;
    }
    logger->info("Every tile of {} is a lone fragment in merged order: the fragment files are put in place",
                 move.indexPath());
    // All tiles are checked before the first rename, so a changed tile raises while the files are
    // still where they were.
    bool checked = false;
    {
        StagePhase hashing(&stageClock, StageClock::Phase::HashCipher);
        checked = move.checkTiles(&stopFlag, *logger);
    }
    // The last point at which a stop takes effect; once renaming begins, the move runs through to
    // the index.
    if (!checked || stopRequested()) {
        logger->info("Stop requested");
        return true;
    }
    {
        StagePhase writing(&stageClock, StageClock::Phase::Write);
        // Called once before the first rename, and then by move() after each one.
        if (moveStepHook) moveStepHook();
        move.move(moveStepHook);
    }
    // Feeding the whole index at once gives the same digest as appending its records singly, so
    // process() can check a moved index like a merged one.
    metaDigest.update(index->data(), index->size());
    progress.value.store(share);
    return true;
}

// Walks the records in key order, copying lone tiles and blending groups. The output files are
// opened for writing from empty, so a repeated run replaces whatever an interrupted merge left.
void Tile0Merger::mergeTiles(StageProgress& progress) {
    std::shared_ptr<TelMetadatumMultiset> records;
    FragmentMove move(FragmentMove::Kind::Spectrogram, inputDir, outputDir, basename, dataFileLimit);
    {
        StagePhase reading(&stageClock, StageClock::Phase::Read);
        records = loadFragmentedTMM(move.indexPath(), logger, fragmentedTmmHash);
    }
    if (!records || records->empty()) {
        throw std::runtime_error("Unable to read anything from file tmm");
    }
    // With IQ tiles to follow, the spectrogram part counts for the first half of the progress
    // range.
    if (moveFragments(move, tmmDigest, fragmentedTmmHash, progress, enableIQ ? 50.0 : 100.0)) return;
    inputFiles.clear();
    logger->debug("Read metadata of {} tiles", records->size());
    std::vector<std::uint64_t> numbers;
    for (const auto& r : *records) {
        numbers.push_back(r->file);
    }
    openInputFiles(numbers, false);

    logger->debug("Opening output tms file {}", outputFileNumber);
    outputData.reset(std::fopen(tms_path_mkdirs(outputDir, basename, outputFileNumber, false).c_str(), "wb"));
    if (!outputData) {
        throw std::runtime_error(fmt::format("Unable to open .tms file {}", outputFileNumber));
    }
    outputPosition = 0;
    outputMeta.reset(std::fopen(tmm_path_mkdirs(outputDir, basename, false).c_str(), "wb"));
    if (!outputMeta) {
        throw std::runtime_error(fmt::format("Unable to open .tmm file {}", outputFileNumber));
    }

    // Copied into a vector so that a group's end can be found by index before its tiles are
    // handled.
    const std::vector<TelMetadatumPtr> ordered(records->begin(), records->end());
    const double share = enableIQ ? 50.0 : 100.0;
    const auto total = static_cast<double>(ordered.size());
    std::size_t i = 0;
    while (i < ordered.size()) {
        // A group: consecutive records of the same level-0 tile.
        std::size_t end = i + 1;
        // Relies on the set's order to keep equal positions next to each other. For positions A,
        // B, B, C the groups start at 0, 1 and 3.
        while (end < ordered.size() && ordered[end]->ti == ordered[i]->ti && ordered[end]->fi == ordered[i]->fi) {
            ++end;
        }
        bool stopped = false;
        for (std::size_t k = i; k < end; ++k) {
            if (stopRequested()) {
                logger->info("Stop requested");
                stopped = true;
                break;
            }
            const TelMetadatum& record = *ordered[k];
            if (k > i) {
                logger->debug("merge tiles ti({}) fi({}) together", record.ti, record.fi);
            }
            // A lone tile keeps its encoded bytes. Decoding and encoding it again would cost time
            // and could alter its values through rounding.
            if (end - i == 1) {
                outputTelFromInput(record);
            } else if (k == i) {
                beginBlend(record);
            } else {
                addToBlend(record);
            }
            // With IQ enabled and 200 records, finishing the 50th gives 50 * 50 / 200 = 12.5.
            progress.value.store(share * static_cast<double>(k + 1) / total);
        }
        // Leaving before writeBlend() keeps a group that was only partly blended out of the
        // output.
        if (stopped) {
            break;
        }
        if (end - i > 1) {
            // The record supplies only the tile's keys here; position, size, file number and
            // digest are those of the new tile.
            writeBlend(*ordered[end - 1]);
        }
        i = end;
    }
    outputData.reset();
    outputMeta.reset();
}

// The returned pointer refers into `tileBuffer`, so it is valid only until the next tile is read.
const fb::SpectrogramTile* Tile0Merger::getTMSData(const TelMetadatum& record) {
    readTileBytes(record.file, record.startBytes, record.sizeBytes);
    if (!tileBytesMatch(record.hash)) {
        logger->debug(".tms - getTMSData hashes differed for {}", record.key_string());
        logger->error(".tms - hashes differed");
        throw std::runtime_error(
            ".tms data changed between stage 1 and stage 2 processing. You must re-process with Force Clean "
            "enabled to delete the current state.");
    }
    // The digest proves the bytes are the ones stage 1 wrote; the verifier keeps a
    // damaged writer's output from being read out of bounds.
    flatbuffers::Verifier verifier(tileBuffer.data(), tileBuffer.size());
    if (!verifier.VerifyBuffer<fb::SpectrogramTile>(nullptr)) {
        throw std::runtime_error(fmt::format("Tile {} is not a valid spectrogram tile", record.key_string()));
    }
    return flatbuffers::GetRoot<fb::SpectrogramTile>(tileBuffer.data());
}

// The bytes are written as they were read, so the hash left in `digest` by the comparison is also
// right for the output record.
void Tile0Merger::outputTelFromInput(const TelMetadatum& record) {
    readTileBytes(record.file, record.startBytes, record.sizeBytes);
    if (!tileBytesMatch(record.hash)) {
        logger->debug(".tms outputTelFromInput - hashes differed for {}", record.key_string());
        logger->error(".tms hashes differed");
        throw std::runtime_error(
            ".tms changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
            "delete the current state.");
    }
    writeTile(record, tileBuffer.data(), tileBuffer.size());
}

void Tile0Merger::decodePlane(const flatbuffers::Vector<std::uint8_t>* png, cv::Mat& out, const TelMetadatum& record,
                              const char* what) {
    if (!png || png->size() == 0) {
        throw std::runtime_error(fmt::format("Tile {} has no {} image", record.key_string(), what));
    }
    StagePhase decoding(&stageClock, StageClock::Phase::Decode);
    // One decoder per thread, kept from call to call. When it does not accept an image, the
    // general OpenCV decoder below gets a try.
    thread_local GrayPngDecoder decoder;
    if (decoder.decode(png->data(), png->size(), tileHeight, tileWidth, out)) return;
    // Wraps the PNG bytes as a one-row matrix without copying. The cast is needed because the
    // constructor takes a mutable pointer; imdecode only reads.
    const cv::Mat encoded(1, static_cast<int>(png->size()), CV_8UC1, const_cast<std::uint8_t*>(png->data()));
    out = cv::imdecode(encoded, cv::IMREAD_GRAYSCALE);
    // imdecode reports failure with an empty matrix. The size must match too, because addToBlend()
    // walks all planes by the dimensions of the accumulator.
    if (out.empty() || out.rows != tileHeight || out.cols != tileWidth) {
        throw std::runtime_error(fmt::format("Tile {} has a {} image that is not a {} x {} grey image",
                                             record.key_string(), what, tileHeight, tileWidth));
    }
}

namespace {

// (p - offset) / scale decibels as floats.
void to_decibels(const cv::Mat& plane, float scale, float offset, cv::Mat& out, const std::string& key) {
    if (!(scale != 0.0f)) {
        throw std::runtime_error(fmt::format("Tile {} has no power scale", key));
    }
    // convertTo computes p * alpha + beta, so the formula is split into those two factors. With
    // scale 5 and offset 450, a pixel of 150 gives 30 - 90 = -60 dB.
    plane.convertTo(out, CV_32FC1, 1.0 / scale, -offset / scale);
}

}  // namespace

// Starts the accumulators from the group's first tile: its mask becomes the weight so far, its
// decibels the values so far. Later tiles are added by addToBlend(), so this has to run first in
// each group.
void Tile0Merger::beginBlend(const TelMetadatum& record) {
    const fb::SpectrogramTile* tile = getTMSData(record);
    decodePlane(tile->meanImage(), plane8, record, "mean");
    decodePlane(tile->maskImage(), accumMask, record, "mask");
    StagePhase blending(&stageClock, StageClock::Phase::Reduce);
    to_decibels(plane8, tile->scale(), tile->offset(), accumPower, record.key_string());
}

// Folds one more tile into the accumulators as an average weighted by the masks. The power of both
// sides is in decibels by then, because each tile has its own scale and offset and raw pixel
// values could not be compared.
void Tile0Merger::addToBlend(const TelMetadatum& record) {
    const fb::SpectrogramTile* tile = getTMSData(record);
    decodePlane(tile->maskImage(), newMask, record, "mask");
    decodePlane(tile->meanImage(), plane8, record, "mean");
    StagePhase blending(&stageClock, StageClock::Phase::Reduce);
    to_decibels(plane8, tile->scale(), tile->offset(), newPower, record.key_string());

    // Mask values 0 to 255 become weights 0 to 1, so a pixel of 51 weighs 0.2.
    accumMask.convertTo(maskA, CV_32FC1, 1.0 / 255.0);
    newMask.convertTo(maskB, CV_32FC1, 1.0 / 255.0);
    cv::add(maskA, maskB, weightSum);
    for (int r = 0; r < accumPower.rows; ++r) {
        float* acc = accumPower.ptr<float>(r);
        const float* add = newPower.ptr<float>(r);
        const float* wa = maskA.ptr<float>(r);
        const float* wb = maskB.ptr<float>(r);
        const float* w = weightSum.ptr<float>(r);
        for (int c = 0; c < accumPower.cols; ++c) {
            // With -60 at weight 1 and -50 at weight 1 the result is -55; if the new weight is 0,
            // the -60 stays. Where neither tile covers the pixel, the zero sum would divide by
            // zero, so 0 is stored.
            acc[c] = w[c] > 0.0f ? acc[c] * (wa[c] / w[c]) + add[c] * (wb[c] / w[c]) : 0.0f;
        }
    }
    // The summed weight becomes the mask for the next tile and for the output. Conversion to 8
    // bits saturates, so two full weights give 255 and not 510.
    weightSum.convertTo(accumMask, CV_8UC1, 255.0);
}

void Tile0Merger::writeBlend(const TelMetadatum& record) {
    StagePhase encoding(&stageClock, StageClock::Phase::Encode);
    double minDb = 0.0;
    double maxDb = 0.0;
    const bool anyCovered = cv::countNonZero(accumMask) > 0;
    if (anyCovered) {
        // Only covered pixels set the range; the zeros stored in uncovered ones would otherwise
        // stretch it.
        cv::minMaxLoc(accumPower, &minDb, &maxDb, nullptr, nullptr, accumMask);
    }
    float scale = 1.0f;
    float offset = 0.0f;
    // Without a covered pixel, or with a single level, the range is zero and the scale below could
    // not be computed.
    if (!anyCovered || !(minDb < maxDb)) {
        plane8.create(accumPower.size(), CV_8UC1);
        plane8.setTo(128);
    } else {
        // Spreads the covered range over 0 to 255. For -90 to -39 dB the scale is 255 / 51 = 5 and
        // the offset 450, so -39 maps to 255 and -90 to 0. Both values are stored with the tile so
        // that to_decibels() can undo the mapping.
        scale = static_cast<float>(255.0 / (maxDb - minDb));
        offset = static_cast<float>(-minDb * static_cast<double>(scale));
        accumPower.convertTo(plane8, CV_8UC1, scale, offset);
        // The 0 dB held by uncovered pixels would be mapped like a real level, so these pixels are
        // cleared by mask afterwards.
        plane8.setTo(0, accumMask == 0);
    }
    encode_png_into(plane8, pngPlane);
    encode_png_into(accumMask, pngMask);
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto mean = builder.CreateVector(pngPlane);
    // Blending decodes only the mean and mask images, so the blended plane fills both image
    // fields.
    const auto peak = builder.CreateVector(pngPlane);
    const auto mask = builder.CreateVector(pngMask);
    builder.Finish(fb::CreateSpectrogramTile(builder, 0, record.ti, record.fi, static_cast<std::int32_t>(record.tz),
                                             static_cast<std::int32_t>(record.fz), scale, offset, mean, peak, mask));
    {
        StagePhase hashing(&stageClock, StageClock::Phase::HashCipher);
        // Must come before writeTile(), which takes the hash from `digest`; until now that held
        // the hash of the last input tile.
        blake3_hash(builder.GetBufferPointer(), builder.GetSize(), digest);
    }
    writeTile(record, builder.GetBufferPointer(), builder.GetSize());
}

// Expects `digest` to hold the hash of exactly these bytes, set either by tileBytesMatch() or by
// writeBlend().
void Tile0Merger::writeTile(const TelMetadatum& record, const std::uint8_t* bytes, std::size_t size) {
    const std::uint64_t position = appendTileBytes(bytes, size, "tms");
    MetadatumRecord bytes88{};
    // Built after the append because that call may have started a new file, and only then are the
    // position and file number final.
    TelMetadatum(record.ti, record.fi, record.tz, record.fz, position, size, outputFileNumber, digest).serialize(bytes88);
    appendRecord(bytes88, tmmDigest, fmt::format("tile {} to the merged tmm file", record.key_string()));
}

// Appends to the current data file and returns where the tile begins. The flush hands the tile to
// the system before its index record is written, so a process that dies in between does not leave
// a record without its data.
std::uint64_t Tile0Merger::appendTileBytes(const std::uint8_t* bytes, std::size_t size, const char* kind) {
    StagePhase writing(&stageClock, StageClock::Phase::Write);
    // Has to run before the write, since it may replace `outputData` with the next file.
    const std::uint64_t position = reserveOutput(size, kind);
    if (std::fwrite(bytes, 1, size, outputData.get()) != size || std::fflush(outputData.get()) != 0) {
        throw std::runtime_error(fmt::format("Failed to write {} bytes to {} file {}", size, kind, outputFileNumber));
    }
    outputPosition += size;
    return position;
}

// The digest takes the same bytes in the same order as the file, and only after the write
// succeeded, so that process() can compare the two at the end.
void Tile0Merger::appendRecord(const MetadatumRecord& bytes88, Blake3Hasher& metaDigest, const std::string& what) {
    StagePhase writing(&stageClock, StageClock::Phase::Write);
    if (std::fwrite(bytes88.data(), 1, bytes88.size(), outputMeta.get()) != bytes88.size() ||
        std::fflush(outputMeta.get()) != 0) {
        throw std::runtime_error(fmt::format("Failed to write the record of {}", what));
    }
    metaDigest.update(bytes88.data(), bytes88.size());
}

// Takes the second half of the progress range and shares the output handles, position and input
// map with the spectrogram merge, which has closed its output by now.
void Tile0Merger::mergeIQTiles(StageProgress& progress) {
    // The spectrogram merge may have advanced the number, and IQ data files are counted from 0
    // again.
    outputFileNumber = 0;
    FragmentMove move(FragmentMove::Kind::IQ, inputDir, outputDir, basename, dataFileLimit);
    const auto records = loadFragmentedIQM(move.indexPath(), logger, fragmentedIqmHash);
    if (!records || records->empty()) {
        throw std::runtime_error("Unable to read anything from file iqm");
    }
    if (moveFragments(move, iqmDigest, fragmentedIqmHash, progress, 100.0)) return;
    logger->debug("Read metadata of {} tiles", records->size());
    std::vector<std::uint64_t> numbers;
    for (const auto& r : *records) {
        numbers.push_back(r->file);
    }
    openInputFiles(numbers, true);

    logger->debug("Opening output iq file {}", outputFileNumber);
    outputData.reset(std::fopen(iqs_path_mkdirs(outputDir, basename, outputFileNumber, false).c_str(), "wb"));
    if (!outputData) {
        throw std::runtime_error(fmt::format("Unable to open .iqs file {}", outputFileNumber));
    }
    outputPosition = 0;
    outputMeta.reset(std::fopen(iqm_path_mkdirs(outputDir, basename, false).c_str(), "wb"));
    if (!outputMeta) {
        throw std::runtime_error(fmt::format("Unable to open .iqm file {}", outputFileNumber));
    }

    const auto total = static_cast<double>(records->size());
    // Points at a record owned by `records`, which outlives the loop.
    const IQMetadatum* previous = nullptr;
    std::size_t handled = 0;
    for (const auto& record : *records) {
        if (stopRequested()) {
            logger->info("Stop requested");
            break;
        }
        // All four keys must agree. The first of several equal records is copied and the rest are
        // skipped unread, which relies on the set's order keeping them adjacent.
        const bool repeat = previous && previous->ti == record->ti && previous->fi == record->fi &&
                            previous->fes == record->fes && previous->ci == record->ci;
        if (!repeat) {
            copyIQTile(*record);
        }
        previous = record.get();
        ++handled;
        // Skipped repeats count as handled, so the value still ends at 100. With 120 records, the
        // 30th gives 50 + 12.5 = 62.5.
        progress.value.store(50.0 + 50.0 * static_cast<double>(handled) / total);
    }
    outputData.reset();
    outputMeta.reset();
}

// IQ tiles are not decoded here: once the hash matches, the bytes go to the output as they are.
void Tile0Merger::copyIQTile(const IQMetadatum& record) {
    readTileBytes(record.file, record.startBytes, record.sizeBytes);
    if (!tileBytesMatch(record.hash)) {
        logger->debug(".iqs - hashes differed for {}", record.key_string());
        logger->error(".iqs hashes differed");
        throw std::runtime_error(
            ".iqs changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
            "delete the current state.");
    }
    writeIQTile(record, tileBuffer.data(), tileBuffer.size());
}

void Tile0Merger::writeIQTile(const IQMetadatum& record, const std::uint8_t* bytes, std::size_t size) {
    const std::uint64_t position = appendTileBytes(bytes, size, "iqs");
    MetadatumRecord bytes88{};
    // As with spectrogram tiles, the record is built after the append, when position and file
    // number are settled; `digest` still holds the hash from the comparison.
    IQMetadatum(record.ti, record.fi, record.fes, record.ci, position, size, outputFileNumber, digest).serialize(bytes88);
    appendRecord(bytes88, iqmDigest, fmt::format("IQ tile {} to the merged iqm file", record.key_string()));
}

}  // namespace telmora
