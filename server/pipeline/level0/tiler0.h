#pragma once
// Stage 1 of a processing job: raw files to level-0 spectrogram (and IQ) tile
// fragments. Memory is bounded by cutting the band into frequency passes of
// `passTileCount` tiles; each pass rereads the raw files of its file group but only
// the channels that overlap it. A checkpoint after every unit of work lets a stopped
// or killed run resume inside a pass. When the budget also holds a second row of
// tiles, a full row is encoded on a worker while the spectrum fills the next; it and
// its checkpoint are written before anything that follows it in the files.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "server/pipeline/level0/pass_planning.h"
#include "server/pipeline/raw/prec_time.h"
#include "server/pipeline/raw/reader_position.h"
#include "server/pipeline/spectrum/spectrum_batch_view.h"
#include "server/pipeline/stage_support/stage_clock.h"
#include "server/pipeline/level0/tile0_writer.h"

namespace telmora {

class BlockReadAhead;
class GuppiBlock;
class GuppiReader;
class GuppiToSpectrum;
class IQRows;
class IQTileWriter;
class Plane;
class Tile0Writer;
struct Level0CheckpointInfo;
struct StageProgress;
struct TMCMetadata;

class Tile0;

class Tiler0 {
public:
    // `memoryLimitGB` <= 0 takes the budget from the configuration. Reads the first
    // header of the collection's first raw file; throws when it cannot be read or
    // does not hold two polarisations.
    Tiler0(const std::string& downloadPath, const std::string& prepDir, std::shared_ptr<TMCMetadata> metadata,
           bool planOnly, float memoryLimitGB, bool secondFlag);
    ~Tiler0();
    Tiler0(const Tiler0&) = delete;
    Tiler0& operator=(const Tiler0&) = delete;

    // Runs the whole stage, resuming from a level-0 checkpoint when there is one.
    // Returns when every group is done or a stop was requested (then `stopped` is set).
    void process(StageProgress& progress);

    // May be called from any thread; the stage stops at its next poll.
    void request_stop();

    std::uint64_t getPassTileCount() const { return passTileCount; }
    // Where the job thread's time went (read, spectrum, tiles, encoding, ...).
    const StageClock& clock() const { return stageClock; }

    // Writes the collection details (with the writers' current metadata hashes) and
    // then the checkpoint file; throws before writing anything when the .tmm on disk
    // does not match the writer's running hash. With `nextWholeTmmCheck` the whole
    // file is hashed only once it has reached that size (which is then doubled);
    // without it, on every save.
    static void saveCheckpoint(const std::shared_ptr<TMCMetadata>& metadata, const ReaderPosition& readerPosition,
                               const std::shared_ptr<Tile0Writer>& tileWriter,
                               const std::shared_ptr<IQTileWriter>& iqWriter, std::vector<std::uint8_t>& spectraBuffer,
                               std::vector<std::vector<std::uint8_t>>& iqBuffers, std::uint64_t batchRows,
                               const Level0CheckpointInfo& info, const std::shared_ptr<spdlog::logger>& logger,
                               std::uint64_t* nextWholeTmmCheck = nullptr);

    // Restores the stage-1 state: replaces `reader` by a reader of the checkpoint's
    // group positioned at its block, reopens both writers at their saved positions and
    // takes the stored power bounds. Empty when there is no level-0 checkpoint.
    static std::shared_ptr<Level0CheckpointInfo> loadCheckpoint(const std::shared_ptr<TMCMetadata>& metadata,
                                                                const FileGroups& groups,
                                                                std::shared_ptr<GuppiReader>& reader,
                                                                const std::shared_ptr<Tile0Writer>& tileWriter,
                                                                const std::shared_ptr<IQTileWriter>& iqWriter,
                                                                std::shared_ptr<spdlog::logger> logger);

private:
    enum class CheckpointKind { IntraPass, PassComplete, GroupComplete };
    // A checkpoint taken at a tile-row save and written once that row is on disk.
    struct PendingCheckpoint {
        std::shared_ptr<Level0CheckpointInfo> info;
        ReaderPosition readerPosition;
        std::uint64_t batchRows = 0;
    };
    // A tile row saved on a worker thread (its tiles, back for reuse), with the time its
    // parts took there.
    struct SavedRow {
        std::vector<std::shared_ptr<Tile0>> tiles;
        std::vector<std::optional<Tile0Writer::PowerRange>> ranges;
        // The metadata digests its checkpoint recorded.
        std::string tmmHash;
        std::string iqmHash;
        double encodeSeconds = 0.0;
        double writeSeconds = 0.0;
        double hashSeconds = 0.0;
    };

    bool stopRequested() const { return stopFlag.load() != 0; }
    std::string rawPath(const std::string& fileName) const;
    FileGroups buildFileGroups() const;
    void createWriters(bool truncate);
    // False when a stop cut the group short.
    bool process_passes();
    bool setActiveChannels(std::uint64_t& firstChannel);
    void setUpPass(std::uint64_t firstChannel, bool ascending);
    void resumeInsidePass(std::uint64_t firstChannel);
    bool replayIQRow(std::uint64_t firstChannel, const Level0CheckpointInfo& info);
    void primeCarry(std::uint64_t firstChannel, std::uint64_t samplesInBlock);
    void runBlockLoop(std::uint64_t firstChannel);
    SpectrumBatchView batchView() const;
    void finishPass();
    // Computes up to `maxRows` rows of the loaded block (several batches at once) and hands
    // every completed batch on; `countProgress` adds each row's area to the progress record.
    void computeFFTs(std::uint64_t maxRows, bool countProgress);
    // Buffers the spectrum's batches take turns in, for the pass's batch size.
    std::size_t batchSlots() const;
    bool handleTimeGap();
    void addCompleteBatch();
    void addPartialBatch();
    int saveFilledTiles(std::uint64_t rows);
    void moveToTimeIndex(std::int64_t newTimeIndex);
    void updatePowerBounds(Plane& plane);
    void logReadState();
    void checkpoint(CheckpointKind kind);
    PendingCheckpoint takeCheckpoint(CheckpointKind kind);
    void writeCheckpoint(const PendingCheckpoint& pending);
    // Bytes of the tiles of one row that this pass fills, at `bytesPerPixel`.
    double passRowBytes(double bytesPerPixel) const;
    // Whether a second row of spectrogram tiles fits into the budget beside the pass.
    bool overlapFits() const;
    // Whether the samples of a second block fit beside the pass's rows (and the row being saved).
    bool readAheadFits() const;
    // Where the reader stood after the block being processed, as a checkpoint stores it.
    ReaderPosition readerPosition() const;
    // Encodes and writes the full row and then its checkpoint on a worker thread.
    void startRowSave();
    // Waits for the row in flight and its checkpoint; no-op without one.
    void completeRowSave();
    double passWidthHz() const;
    // The part of the recorded band the current pass covers: its tiles may reach past the
    // band's edges, and the progress counts only the recorded area.
    double passCoveredHz() const;

    std::atomic<std::uint8_t> stopFlag{0};
    std::string downloadPath;
    std::string basename;
    std::string prepDir;
    std::shared_ptr<TMCMetadata> metadata;
    std::uint64_t dataFileIndex = 0;
    bool enableIQ = false;
    std::uint64_t tileHeight = 0;
    std::uint64_t tileWidth = 0;
    double gridHz = 0.0;
    PrecTime gridSec;
    std::shared_ptr<spdlog::logger> logger;
    std::uint64_t limitNumFFTs = 0;
    bool planOnly = false;
    bool secondFlag = false;
    PrecTime startTime;
    double sampleRate = 0.0;
    double rowPeriod = 0.0;
    std::uint64_t obsnchan = 0;
    std::uint64_t fftCount = 0;
    std::uint64_t nfft = 0;
    std::uint64_t overlap = 0;
    std::uint64_t step = 0;
    std::uint64_t passTileCount = 1;
    std::uint64_t groupIndex = 0;
    std::shared_ptr<Level0CheckpointInfo> checkpointInfo;
    std::vector<std::uint8_t> spectraBuffer;
    std::vector<std::vector<std::uint8_t>> iqBuffers;
    std::shared_ptr<Tile0Writer> tile0Writer;
    std::shared_ptr<IQTileWriter> iqTileWriter;
    std::shared_ptr<GuppiReader> reader;
    std::shared_ptr<GuppiBlock> block;
    // Reads the pass's blocks while the block before is transformed, when the budget holds a
    // second block; it exists from the pass's first block read to the next repositioning.
    bool readAhead = false;
    std::unique_ptr<BlockReadAhead> blockReadAhead;
    std::uint64_t fesBase = 0;
    std::uint64_t samps = 0;
    PrecTime timeStamp;
    PrecTime curBlockTimeStamp;
    std::shared_ptr<GuppiToSpectrum> g2s;
    std::shared_ptr<Plane> tf;
    std::unique_ptr<IQRows> iq;
    std::uint64_t batchRows = 10;
    // Batches the spectrum computes at most in one go (the rest of the slots the tiles may read).
    std::uint64_t batchesAhead = 1;
    double batchPeriod = 0.0;
    std::int64_t firstActiveFreqInd = 0;
    double minFreqHz = 0.0;
    double maxFreqHz = 0.0;
    std::uint64_t numActiveChannels = 0;
    std::int64_t currentTimeIndex = 0;
    StageProgress* progress = nullptr;

    // The first block of a pass resumed inside it is already loaded; it continues the
    // checkpoint's block and must not be taken for a time gap.
    bool resumedBlockPending = false;
    // Checkpoints saved or restored by this run: without any, the fragments must be empty.
    bool haveCheckpoint = false;
    // Rows of the batch that a row save is about to re-add to the next row; the
    // intra-pass checkpoint stores exactly those rows.
    std::uint64_t batchRowsInFlight = 0;
    std::uint64_t nextWholeTmmCheck = 0;
    StageClock stageClock;
    float budgetGB = 0.0f;
    // Tile rows are encoded while the spectrum goes on when the budget holds a second row.
    bool overlapSaves = false;
    std::future<SavedRow> rowInFlight;
};

}  // namespace telmora
