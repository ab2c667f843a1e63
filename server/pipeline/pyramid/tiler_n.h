#pragma once
// Stage 3: builds every time and frequency zoom level of a collection's spectrogram
// pyramid from its merged level-0 tiles, pile by pile within a memory budget, with a
// checkpoint after every pile, progress reports and stop requests. The object belongs to
// the job thread; only request_stop may be called from other threads. Helper threads
// decode, reduce and encode; one writing thread appends every tile in key order, level
// after level, so the files do not depend on the number of helpers, and each pile's
// checkpoint right after the pile's tiles; the job thread records each written tile.

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"
#include "server/pipeline/pyramid/pyramid_plan.h"
#include "server/pipeline/pyramid/stored_tile_inflater.h"
#include "server/pipeline/stage_support/stage_clock.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/pyramid/tile_n_writer.h"
#include "server/pipeline/pyramid/tile_reduction.h"
#include "server/pipeline/stage_support/worker_pool.h"

namespace telmora {

// Tile area in tile indices, ends exclusive.
struct IndexRegion {
    std::int64_t tiBegin = 0;
    std::int64_t fiBegin = 0;
    std::int64_t tiEnd = 0;
    std::int64_t fiEnd = 0;

    std::string to_string() const;
};

class TilerN {
public:
    // memoryLimitGB <= 0 takes the budget from the configuration.
    TilerN(std::shared_ptr<TMCMetadata> metadata, const std::string& prepDir, float memoryLimitGB);
    // Waits for the helpers' jobs on tiles not written yet.
    ~TilerN();
    TilerN(const TilerN&) = delete;
    TilerN& operator=(const TilerN&) = delete;

    // Builds the pyramid (or what a stop request leaves of it) and stores the zoom limits
    // into the collection record. Returns the index of the data file being written.
    std::int64_t process(StageProgress& progress);

    void request_stop() { stop_.exchange(1); }

    std::int64_t maxTimeZoom() const { return maxTimeZoom_; }
    std::int64_t maxFreqZoom() const { return maxFreqZoom_; }
    std::uint64_t maxTilesPerChunk() const { return maxTilesPerChunk_; }
    // Most decoded tiles held at once (working set and recycling cache), the quantity the
    // memory budget bounds.
    std::size_t peakDecodedTiles() const { return peakDecodedTiles_; }
    // Where the pyramid's time went: this thread's phases plus the helpers' decoding,
    // reducing and encoding, summed over the helpers.
    const StageClock& clock() const { return stageClock_; }

private:
    using InflatedPtr = std::shared_ptr<InflatedTMS>;

    bool stopRequested() const { return stop_.load() != 0; }
    // `nextTop`, when given, is the top of the pile that follows with the same bounds: its
    // bottom is read while this pile's last levels leave helpers idle.
    void generatePile(const TelMetadatumPtr& top, const TelMetadatumPtr& nextTop, const PileBounds& bounds,
                      std::uint64_t pileSize, TelMetadatumSet& remaining);
    // Recycles the previous pile's working set (but for tiles still being encoded) and
    // returns the stored tiles of the pile's bottom level.
    std::vector<TelMetadatumPtr> startPile(const TelMetadatum& top, const PileBounds& bounds, IndexRegion& region0,
                                           IndexRegion& regionMin);
    // The stored tiles of the bottom level under a top tile.
    std::vector<TelMetadatumPtr> bottomTiles(const IndexRegion& regionMin, const PileBounds& bounds) const;
    // Starts reading the next pile's bottom on the helpers into recycled tiles, when it fits
    // the budget beside the working set, the tiles still held for writing and `stillToMake`
    // tiles of this pile.
    void prefetchBottom(const TelMetadatumPtr& nextTop, const PileBounds& bounds, std::size_t stillToMake);
    // Waits for a prefetch that no pile takes and recycles its tiles.
    void dropPrefetch();
    // A tile being generated: its children (null when absent), the parent being computed
    // and, once both of its encoding jobs have run, its encoded bytes.
    struct PendingTile {
        TelMetadatumPtr key;
        const InflatedTMS* first = nullptr;
        const InflatedTMS* second = nullptr;
        std::shared_ptr<InflatedTMS> parent;
        // The parent's power planes quantised to 8 bits, made with the reduction: the two
        // halves of one buffer, which a tile of 1024 x 1024 fits on one huge page.
        cv::Mat pixels;
        cv::Mat meanPixels;
        cv::Mat peakPixels;
        std::vector<std::uint8_t> meanPng;
        std::vector<std::uint8_t> peakPng;
        std::vector<std::uint8_t> maskPng;
        std::atomic<int> planesLeft{2};
        EncodedTile encoded;
        // Its record once the writing thread has appended it; null when the write was skipped.
        TelMetadatumPtr made;
        std::future<void> meanDone;
        std::future<void> encodedDone;
        // Once the write is submitted, the encoding futures belong to the writing thread.
        bool writeSubmitted = false;
        std::future<void> writtenDone;
        void waitForJobs() {
            if (writeSubmitted) {
                if (writtenDone.valid()) writtenDone.wait();
                return;
            }
            if (meanDone.valid()) meanDone.wait();
            if (encodedDone.valid()) encodedDone.wait();
        }
    };
    using PendingQueue = std::deque<std::unique_ptr<PendingTile>>;
    static constexpr std::size_t kMaxHelpers = 8;
    // Finds the children and takes a parent object into the working set (nothing to do
    // leaves parent null).
    void prepareTile(PendingTile& pending);
    // Sizes the parent and its pixel planes for the reduction; throws for mismatched children.
    static void prepareReduction(PendingTile& pending);
    // Reduction of some rows into the parent and their quantisation; touches nothing but
    // those rows of the pending tile.
    static void reduceRows(PendingTile& pending, cv::Range rows);
    // Submits the reduction of a level's tiles, each split into row ranges when the level
    // has too few tiles to keep the helpers busy.
    std::vector<std::future<void>> submitReductions(const std::vector<std::unique_ptr<PendingTile>>& made);
    // Encoding of the mean plane, or of the peak and mask planes; touches nothing but the
    // pending tile.
    static void encodePlaneOf(PendingTile& pending, bool mean);
    // Hands a tile whose encoding jobs are submitted to the writing thread, which appends the
    // tiles in submission order as their encoding finishes.
    void submitWrite(PendingTile& pending);
    // On the writing thread: waits for the tile's encoding and appends it, unless writes are
    // being discarded (stop, failure, abandon).
    void writeTile(PendingTile& pending);
    // Reads into memory the stored children of these keys that are not there yet.
    void prefetchChildren(const std::vector<TelMetadatumPtr>& keys);
    // Takes the tiles of level (tz, fz) out of the working set once no later level of the
    // pile reads them: their memory goes to the next levels instead of fresh pages.
    void releaseLevel(std::int64_t tz, std::int64_t fz);
    // Takes written tiles from the front of the queue into the stored set until at most `keep` wait.
    void writeQueued(PendingQueue& queue, std::size_t keep, TelMetadatumSet& remaining);
    // Waits for the queued jobs and takes their parents back out of the working set.
    void abandonQueued(PendingQueue& queue);
    // Reads and decodes a stored tile on this thread.
    InflatedPtr inflateStored(const TelMetadatumPtr& record);
    // Reads and decodes stored tiles into the working set: submitted to the helpers, then
    // awaited, or both at once.
    std::vector<std::future<void>> submitInflate(const std::vector<TelMetadatumPtr>& records);
    // Reads and decodes one stored tile into `tile` on a helper; touches nothing else.
    std::future<void> submitDecode(const TelMetadatum* record, InflatedTMS* tile, bool urgent);
    void awaitInflate(std::vector<std::future<void>>& decoded, const std::vector<TelMetadatumPtr>& records);
    void inflateBatch(const std::vector<TelMetadatumPtr>& records);
    // Hands the checkpoint of a pile whose tiles are all handed to the writing thread to that
    // thread: it is taken right after them, unless a tile of the pile or before it was not,
    // and saved on the checkpointing thread.
    void submitCheckpoint(const TelMetadatumPtr& top, const PileBounds& bounds, std::uint64_t pileSize,
                          StageProgress& progress);
    // Takes the checkpoints written so far (all of them, when `wait`), raising a failure.
    void collectCheckpoints(bool wait);
    // Writes every queued tile and every checkpoint that follows them.
    void drainWrites(TelMetadatumSet& remaining);
    // The child from the working set, read from disk when it exists but is not in memory.
    const InflatedTMS* childFor(const TelMetadatumPtr& key);
    InflatedPtr takeFromCache();
    std::unique_ptr<PendingTile> takePendingTile();

    std::atomic<std::uint8_t> stop_{0};
    std::shared_ptr<TMCMetadata> metadata_;
    std::unique_ptr<TileNWriter> writer_;
    std::unique_ptr<StoredTileInflater> inflater_;
    std::string basename_;
    std::string prepDir_;
    std::int64_t tileHeight_ = 0;
    std::int64_t tileWidth_ = 0;
    std::shared_ptr<spdlog::logger> logger_;
    Level0Ranges level0_;
    std::int64_t maxTimeZoom_ = 0;
    std::int64_t maxFreqZoom_ = 0;
    std::shared_ptr<TelMetadatumSet> existing_;
    std::unique_ptr<WorkerPool> pool_;
    // One thread appending tiles in order while this thread goes on with the next levels.
    std::unique_ptr<WorkerPool> writing_;
    // One thread saving the checkpoints the writing thread takes, in order.
    std::unique_ptr<WorkerPool> checkpointing_;
    // Set after a failed write or while abandoning: later tiles are not appended after a gap.
    std::atomic<bool> discardWrites_{false};
    // Most tiles encoded ahead of the writer, bounding the encoded bytes held.
    std::size_t window_ = 1;
    std::uint64_t maxTilesPerChunk_ = 0;
    std::map<TelMetadatumPtr, InflatedPtr, TelMetadatumPtrComp> inflatedTiles_;
    std::deque<InflatedPtr> inflatedCache_;
    std::size_t peakDecodedTiles_ = 0;
    StageClock stageClock_;
    // Tiles handed to the helpers for encoding and not written yet, in write order; they
    // may outlive their pile while the next pile's bottom is decoded.
    PendingQueue queue_;
    // Parents kept alive by the queue alone (their pile's working set was recycled).
    std::size_t heldByQueue_ = 0;
    // Checkpoints handed to the writing thread, in order.
    std::deque<std::future<void>> checkpoints_;
    // Set once a tile was left unwritten (a stop or a failure): no later checkpoint is written.
    std::atomic<bool> writesSkipped_{false};
    // The next pile's bottom, read ahead of it.
    struct Prefetch {
        TelMetadatumPtr top;
        std::vector<TelMetadatumPtr> records;
        std::vector<InflatedPtr> tiles;
        std::vector<std::future<void>> decoding;
    };
    std::optional<Prefetch> prefetch_;
    // Written tiles' objects, reused with their buffers' memory; at most one pile's worth.
    std::vector<std::unique_ptr<PendingTile>> spareTiles_;
};

}  // namespace telmora
