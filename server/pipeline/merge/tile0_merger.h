#pragma once
// Stage 2 of a processing job: merges the level-0 fragments of every stage-1 pass
// into one tile data series and one metadata file per kind. A tile found once is
// copied byte for byte; a tile found in several fragments is blended by the
// fragments' coverage masks; a repeated IQ tile is written once.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "common/regular_file.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "server/pipeline/merge/fragment_move.h"
#include "server/pipeline/stage_support/stage_clock.h"

namespace telmora {

struct StageProgress;
struct TMCMetadata;
namespace fb {
struct SpectrogramTile;
}

class Tile0Merger {
public:
    Tile0Merger(const std::string& inputDir, const std::string& outputDir, std::shared_ptr<TMCMetadata> metadata);
    ~Tile0Merger();
    Tile0Merger(const Tile0Merger&) = delete;
    Tile0Merger& operator=(const Tile0Merger&) = delete;

    // Runs the merge, or nothing when the checkpoint says it is complete. Writes the
    // done share in percent; sets `stopped` when a stop request cut it short.
    void process(StageProgress& progress);

    // May be called from any thread; the merge stops before its next tile record.
    void request_stop();

    // Size at which a merged data file is closed and the next one begun (tests lower it).
    void setDataFileLimit(std::uint64_t bytes) { dataFileLimit = bytes; }
    // Runs before the first rename of a move of fragment files into place and after each
    // one (tests look at the files a kill would leave there).
    void setMoveStepHook(std::function<void()> hook) { moveStepHook = std::move(hook); }

    // Where the merge's time went, by phase.
    const StageClock& clock() const { return stageClock; }

private:
    using File = UniqueFile;
    // A fragment data file with the length that bounds the records pointing into it.
    struct InputFile {
        File file;
        std::string path;
        std::uint64_t length = 0;
    };

    bool stopRequested() const { return stopFlag.load(); }
    bool loadCheckpoint();
    void saveCheckpoint(bool complete);
    void mergeTiles(StageProgress& progress);
    void mergeIQTiles(StageProgress& progress);
    // Puts the fragment files of one kind in place when a merge would only copy them; false
    // keeps the merge. Checks every tile's digest first, on every core. `share` is the
    // progress value once the kind is done.
    bool moveFragments(FragmentMove& move, Blake3Hasher& metaDigest, const std::string& expectedIndexHash,
                       StageProgress& progress, double share);
    void openInputFiles(const std::vector<std::uint64_t>& numbers, bool iqFiles);
    void readTileBytes(std::uint64_t file, std::uint64_t start, std::uint64_t size);
    bool tileBytesMatch(const Bytes32& expected);
    const fb::SpectrogramTile* getTMSData(const TelMetadatum& record);
    void outputTelFromInput(const TelMetadatum& record);
    void beginBlend(const TelMetadatum& record);
    void addToBlend(const TelMetadatum& record);
    void writeBlend(const TelMetadatum& record);
    // The writers take the bytes' digest from `digest`: a copied tile's is the one its check
    // computed, a blended tile is hashed before it is written.
    void writeTile(const TelMetadatum& record, const std::uint8_t* bytes, std::size_t size);
    void copyIQTile(const IQMetadatum& record);
    void writeIQTile(const IQMetadatum& record, const std::uint8_t* bytes, std::size_t size);
    // Appends a tile's bytes to the merged data file; returns their start.
    std::uint64_t appendTileBytes(const std::uint8_t* bytes, std::size_t size, const char* kind);
    // Appends an 88-byte record to the merged metadata file and its running digest;
    // `what` names the record in the error.
    void appendRecord(const MetadatumRecord& bytes88, Blake3Hasher& metaDigest, const std::string& what);
    // Position in the current merged data file, starting the next file when a tile of
    // `size` bytes would make it reach the limit.
    std::uint64_t reserveOutput(std::uint64_t size, const char* kind);
    void decodePlane(const flatbuffers::Vector<std::uint8_t>* png, cv::Mat& out, const TelMetadatum& record,
                     const char* what);

    std::atomic<bool> stopFlag{false};
    StageClock stageClock;
    std::string inputDir;
    std::string outputDir;
    std::shared_ptr<TMCMetadata> metadata;
    std::string basename;
    std::uint64_t outputFileNumber = 0;
    bool enableIQ = false;
    std::string fragmentedTmmHash;
    std::string fragmentedIqmHash;
    std::shared_ptr<spdlog::logger> logger;
    std::map<std::uint64_t, InputFile> inputFiles;
    File outputData;
    File outputMeta;
    std::vector<std::uint8_t> tileBuffer;
    cv::Mat accumPower;
    cv::Mat accumMask;
    cv::Mat maskA;
    cv::Mat maskB;
    cv::Mat weightSum;
    cv::Mat plane8;
    cv::Mat newPower;
    cv::Mat newMask;
    std::int64_t tileHeight = 0;
    std::int64_t tileWidth = 0;
    double gridSec = 0.0;
    double gridHz = 0.0;
    Blake3Hasher tmmDigest;
    Blake3Hasher iqmDigest;
    Bytes32 digest{};

    std::uint64_t dataFileLimit = std::uint64_t{1} << 31;
    std::uint64_t outputPosition = 0;
    std::vector<std::uint8_t> pngPlane;
    std::vector<std::uint8_t> pngMask;
    std::function<void()> moveStepHook;
};

}  // namespace telmora
