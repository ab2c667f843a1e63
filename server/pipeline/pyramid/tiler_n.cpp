/*
 * Builds the coarser zoom levels of a tile collection from the tiles stored in the preparation
 * folder, pile by pile; a pile is a block of zoom levels under one top tile, kept within a memory
 * budget. The calling thread plans and keeps the books, helpers decode, reduce and encode, one
 * thread writes tiles in order and another saves checkpoints. process chooses or resumes piles;
 * generatePile loads a pile's bottom into inflatedTiles_, reduces level after level and queues the
 * results. A made tile enters existing_ and leaves the remaining set once written, and decoded
 * tiles go back to inflatedCache_ for reuse.
 */
#include "server/pipeline/pyramid/tiler_n.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/pipeline/stage_support/huge_page_mat.h"
#include "server/pipeline/stage_support/memory_budget.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// spdlog::get returns null for a name that was not registered; messages then go to the default
// logger, so a run does not depend on this name having been set up.
std::shared_ptr<spdlog::logger> named_logger(const char* name) {
    auto logger = spdlog::get(name);
    return logger ? logger : spdlog::default_logger();
}

// Bytes of one decoded tile: mean and peak as float, mask as byte.
constexpr double kInflatedBytesPerPixel = 9.0;

// With 25 tiles remaining of 100 planned the result is 75. planned is a divisor and must not be
// zero; process calls this while tiles of the plan still remain.
double done_percent(std::size_t remaining, std::size_t planned) {
    return (1.0 - static_cast<double>(remaining) / static_cast<double>(planned)) * 100.0;
}

// The regions a pile covers: in level-0 indices, and in those of its bottom level.
void pile_regions(const TelMetadatum& top, const PileBounds& bounds, IndexRegion& region0, IndexRegion& regionMin) {
    // A tile at time zoom tz spans 2^tz level-0 tiles. A top with ti 3 and tz 2 therefore covers
    // level-0 times 12 up to, but not including, 16. The one being shifted is 64 bits wide, so
    // high zooms do not overflow an int.
    const std::int64_t timeSpan = std::int64_t{1} << top.tz;
    const std::int64_t freqSpan = std::int64_t{1} << top.fz;
    region0 = {top.ti * timeSpan, top.fi * freqSpan, (top.ti + 1) * timeSpan, (top.fi + 1) * freqSpan};
    // Region ends are exclusive. The region begins and ends on multiples of the top's own span, so
    // bringing the ends to a bottom level no coarser than the top cuts no tile in half.
    regionMin = {coarser_index(region0.tiBegin, bounds.tzMin), coarser_index(region0.fiBegin, bounds.fzMin),
                 coarser_index(region0.tiEnd, bounds.tzMin), coarser_index(region0.fiEnd, bounds.fzMin)};
}

// At most the tiles a pile still makes from level (tz, fz) on, in the order it makes them.
std::size_t tiles_from(const IndexRegion& region0, const PileBounds& bounds, std::int64_t tz, std::int64_t fz) {
    // For a top over 2 x 2 level-0 tiles and zooms 0 to 1 on both axes, the levels hold 4, 2, 2
    // and 1 tiles: 9 from (0, 0) on, 3 from (1, 0) on. Positions that are empty or already stored
    // count too, which makes the result an upper bound.
    std::size_t tiles = 0;
    for (std::int64_t t = tz; t <= bounds.tzMax; ++t) {
        // The starting row begins at fz, later rows at fzMin. This has to mirror the loop order of
        // generatePile, or the memory checks built on the count would look at the wrong levels.
        for (std::int64_t f = t == tz ? fz : bounds.fzMin; f <= bounds.fzMax; ++f) {
            const auto times = coarser_index(region0.tiEnd, t) - coarser_index(region0.tiBegin, t);
            const auto freqs = coarser_index(region0.fiEnd, f) - coarser_index(region0.fiBegin, f);
            tiles += static_cast<std::size_t>(times * freqs);
        }
    }
    return tiles;
}

}  // namespace

std::string IndexRegion::to_string() const {
    return fmt::format("time({}, {}) x freq({}, {})", tiBegin, tiEnd, fiBegin, fiEnd);
}

// A missing or unusable folder is only logged here and leaves writer_ null, which process turns
// into an exception. An unusable tile size throws at once, because the budget below divides by the
// tile's bytes.
TilerN::TilerN(std::shared_ptr<TMCMetadata> metadata, const std::string& prepDir, float memoryLimitGB)
    : metadata_(std::move(metadata)),
      basename_(metadata_->basename),
      prepDir_(prepDir),
      tileHeight_(metadata_->tileSize.height),
      tileWidth_(metadata_->tileSize.width),
      logger_(named_logger("Stage3")) {
    const fs::file_status status = fs::status(fs::path(prepDir));
    if (!fs::exists(status)) {
        logger_->error("Output path {} does not exist", prepDir);
        return;
    }
    if (!fs::is_directory(status)) {
        logger_->error("Input path {} is not a directory", prepDir);
        return;
    }
    if (tileHeight_ <= 0 || tileWidth_ <= 0) {
        throw std::runtime_error(fmt::format("Collection {} has no usable tile size ({} x {})", basename_,
                                             tileWidth_, tileHeight_));
    }
    // hardware_concurrency may report 0, hence the lower limit of one helper. The other two pools
    // have a single thread each, and that is what keeps tiles and checkpoints in the order they
    // were submitted.
    const std::size_t helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxHelpers);
    pool_ = std::make_unique<WorkerPool>(helpers);
    writing_ = std::make_unique<WorkerPool>(1);
    checkpointing_ = std::make_unique<WorkerPool>(1);
    window_ = 2 * helpers;

    // Held locally until the zooms and the budget are known. process takes a set writer_ as the
    // sign that the constructor got past its folder checks.
    auto writer = std::make_unique<TileNWriter>(prepDir, metadata_);
    existing_ = writer->prepare();

    level0_ = find_level0_ranges(*existing_);
    logger_->debug("L0 time ind range: {} - {}", level0_.minTi, level0_.maxTi);
    logger_->debug("L0 freq ind range: {} - {}", level0_.minFi, level0_.maxFi);
    logger_->debug("calculate the max zoom between {} and {}", level0_.minTi, level0_.maxTi);
    maxTimeZoom_ = max_zoom(level0_.minTi, level0_.maxTi);
    logger_->debug("calculate the max zoom between {} and {}", level0_.minFi, level0_.maxFi);
    maxFreqZoom_ = max_zoom(level0_.minFi, level0_.maxFi);
    logger_->debug("Max time zoom: {}. Max freq zoom: {}", maxTimeZoom_, maxFreqZoom_);

    const float budgetGB = stage_memory_budget_gb(memoryLimitGB, *logger_);
    const double tileBytes = static_cast<double>(tileWidth_) * static_cast<double>(tileHeight_) * kInflatedBytesPerPixel;
    // A tile of 1024 x 1024 pixels takes 9437184 bytes decoded, so a budget of 1 GB (1e9 bytes)
    // fits 105.96 of them and the cast below keeps 105. Below kMinTilesPerPile the budget is
    // exceeded rather than obeyed, since a parent could not be made beside its children.
    const double fitting = static_cast<double>(budgetGB) * 1e9 / tileBytes;
    maxTilesPerChunk_ = fitting >= static_cast<double>(kMinTilesPerPile) ? static_cast<std::uint64_t>(fitting)
                                                                          : kMinTilesPerPile;
    if (fitting < static_cast<double>(kMinTilesPerPile)) {
        logger_->warn("Memory budget of {} GB holds {} tiles; raised to {} tiles ({} GB), one parent and its two children",
                      budgetGB, static_cast<std::uint64_t>(fitting), kMinTilesPerPile,
                      static_cast<double>(kMinTilesPerPile) * tileBytes / 1e9);
    }
    logger_->debug("Max tiles per chunk: {}", maxTilesPerChunk_);
    writer_ = std::move(writer);
    // Takes its reader from writer_, so it has to follow the move above.
    inflater_ = std::make_unique<StoredTileInflater>(writer_->reader(), static_cast<int>(tileHeight_),
                                                     static_cast<int>(tileWidth_));
}

TilerN::~TilerN() {
    // Queued jobs hold this object and raw pointers to the pending tiles, so they must end before
    // any member is destroyed. The same goes for the checkpoint jobs and the prefetch below.
    for (auto& pending : queue_) pending->waitForJobs();
    // Only a failure leaves checkpoints queued here: none is written after it.
    writesSkipped_.store(true);
    for (auto& checkpoint : checkpoints_) checkpoint.wait();
    dropPrefetch();
}

std::int64_t TilerN::process(StageProgress& progress) {
    if (!writer_) {
        throw std::runtime_error(
            fmt::format("Stage 3 cannot run: preparation folder {} is missing or not a directory", prepDir_));
    }
    logger_->debug("{} tiles already generated", existing_->size());
    // Without stored tiles there is nothing to reduce. This path leaves the metadata's zooms and
    // hash as they were.
    if (existing_->empty()) return writer_->curFileInd();

    const auto toGenerate = plan_tiles(*existing_, maxTimeZoom_, maxFreqZoom_, *logger_);
    const std::size_t planned = toGenerate->size();
    // This copy shrinks as tiles get stored, while planned keeps the full count, so the progress
    // of a resumed run is still measured against the whole plan.
    auto remaining = std::make_shared<TelMetadatumSet>(*toGenerate);
    logger_->debug("{} tiles to generate", planned);

    PileBounds bounds;
    auto checkpoint = writer_->loadCheckpoint(*remaining, *existing_);
    if (checkpoint) {
        logger_->debug("Loaded checkpoint");
        const PileBounds& saved = checkpoint->bounds;
        // The saved zooms are tested against the limits worked out from the tiles stored now;
        // bounds reaching past them would ask for levels outside this run's plan.
        const bool boundsValid = saved.tzMin >= 0 && saved.tzMin <= saved.tzMax && saved.tzMax <= maxTimeZoom_ &&
                                 saved.fzMin >= 0 && saved.fzMin <= saved.fzMax && saved.fzMax <= maxFreqZoom_;
        // A resumed run keeps to this run's budget: piles saved under a larger one are chosen anew.
        if (!boundsValid || pile_size(saved) > maxTilesPerChunk_ || checkpoint->maxPileSize > maxTilesPerChunk_) {
            logger_->info("Checkpoint piles {} of {} tiles do not fit this run's {} tiles; choosing new piles",
                          saved.to_string(), checkpoint->maxPileSize, maxTilesPerChunk_);
            checkpoint.reset();
        } else {
            bounds = saved;
            logger_->debug("Next bounds: {}", bounds.to_string());
        }
    } else {
        logger_->debug("No checkpoint found");
    }
    logger_->debug("{} tiles remaining to generate", remaining->size());

    bool stopped = false;
    while (!remaining->empty()) {
        if (stopRequested()) {
            logger_->info("Stop requested");
            stopped = true;
            break;
        }
        logger_->debug("{} tiles remaining to generate. {}% left", remaining->size(),
                       static_cast<double>(remaining->size()) * 100.0 / static_cast<double>(planned));
        progress.value.store(done_percent(remaining->size(), planned));

        // While a checkpoint is pending, bounds holds its saved zooms and the choice of new ones
        // is skipped. The interrupted round is thus repeated with the same bounds, which the
        // comparison of its tops with the checkpoint's top relies on.
        const std::uint64_t pileSize =
            checkpoint ? checkpoint->maxPileSize : choose_pile_zooms(bounds, *remaining, maxTilesPerChunk_, *logger_);
        logger_->debug("Next bounds: {}", bounds.to_string());
        const std::size_t before = remaining->size();
        bool checkpointDropped = false;

        const auto tops = find_top_tiles(bounds, *remaining, *logger_);
        if (tops->empty()) {
            logger_->debug("No top tiles found");
            if (checkpoint) {
                // Dropping the checkpoint counts as progress for the check at the end of the
                // round: the next round chooses new bounds, although nothing was made in this one.
                logger_->debug("skipped to head of checkpoint");
                checkpoint.reset();
                checkpointDropped = true;
            }
        } else {
            std::size_t k = 0;
            for (auto it = tops->begin(); it != tops->end(); ++it) {
                const TelMetadatumPtr& top = *it;
                // Handed to generatePile so that idle helpers can start on the following pile's
                // bottom. It is null for the last top, as the next round's bounds are not chosen
                // yet.
                const TelMetadatumPtr nextTop = std::next(it) != tops->end() ? *std::next(it) : nullptr;
                if (stopRequested()) {
                    logger_->info("Stop requested");
                    stopped = true;
                    break;
                }
                if (checkpoint) {
                    // Tops up to and including the checkpoint's were finished before. The first
                    // one past it clears the checkpoint, and later tops are no longer compared, so
                    // the tops have to come in the order this comparison uses.
                    if (metadatum_not_after(*top, *checkpoint->top)) {
                        logger_->debug("Skipping tile {} because of checkpoint {}", top->key_string(),
                                       checkpoint->top->key_string());
                        ++k;
                        continue;
                    }
                    logger_->debug("skipped to head of checkpoint");
                    checkpoint.reset();
                    checkpointDropped = true;
                }
                logger_->debug("Gen pile from top tile {} of {}", k, tops->size());
                generatePile(top, nextTop, bounds, pileSize, *remaining);
                // generatePile returns normally on a stop, with its pile possibly half made.
                // Leaving here keeps a checkpoint from being submitted for such a pile.
                if (stopRequested()) {
                    logger_->info("Stop requested");
                    stopped = true;
                    break;
                }
                // Its last tiles may still be in the helpers' hands: the checkpoint follows them.
                submitCheckpoint(top, bounds, pileSize, progress);
                // Tiles leave remaining when writeQueued collects them, so the figure lags behind
                // by the tiles still in the queue.
                progress.value.store(done_percent(remaining->size(), planned));
                ++k;
            }
            // The next piles are chosen from what is stored.
            if (!stopped) drainWrites(*remaining);
            // drainWrites also ends early on a stop and may leave tiles queued. Asking again keeps
            // the checks below from judging a round that was cut short.
            if (stopRequested()) stopped = true;
            if (checkpoint && !stopped) {
                // Every top tile was covered by the checkpoint already.
                checkpoint.reset();
                checkpointDropped = true;
            }
        }
        dropPrefetch();  // only a stop leaves one untaken
        if (stopped) {
            abandonQueued(queue_);
            break;
        }
        // A round that neither stored a tile nor dropped a checkpoint would leave the next one
        // with the same remaining tiles to choose from. Throwing here ends what could otherwise be
        // an endless loop.
        if (remaining->size() == before && !checkpointDropped) {
            throw std::runtime_error(fmt::format("Stage 3 made no progress with piles {}: {} tiles remain",
                                                 bounds.to_string(), remaining->size()));
        }
    }

    // Rethrows the failure of a checkpoint still being saved, so a completed run does not return
    // before its checkpoints are through. After a stop the queued work has already been waited for
    // and discarded.
    if (!stopped) collectCheckpoints(true);
    abandonQueued(queue_);  // only a stop leaves tiles unwritten here
    logger_->debug("Max time zoom: {}. Max freq zoom: {}", maxTimeZoom_, maxFreqZoom_);
    metadata_->maxTimeZoom = maxTimeZoom_;
    metadata_->maxFreqZoom = maxFreqZoom_;
    // The hash is stored only when the whole plan is done; a stopped run with tiles left updates
    // the maximum zooms but not the hash.
    if (remaining->empty()) {
        progress.value.store(100.0);
        metadata_->tmmHash = writer_->metaHash();
    }
    if (stopped) progress.stopped.store(true);
    return writer_->curFileInd();
}

// Hands out a tile record with its pixel buffers, a used one when there is one. The caller fills
// in the key and returns the record to spareTiles_ or passes it to the queue.
std::unique_ptr<TilerN::PendingTile> TilerN::takePendingTile() {
    if (spareTiles_.empty()) {
        auto pending = std::make_unique<PendingTile>();
        // Set up before create, since create is where the image memory gets allocated.
        use_huge_pages(pending->pixels);
        const int rows = static_cast<int>(tileHeight_);
        pending->pixels.create(2 * rows, static_cast<int>(tileWidth_), CV_8UC1);
        // Both planes are views into the one allocation, mean in the upper half and peak in the
        // lower. prepare_reduction later calls create on them, which OpenCV leaves without effect
        // for an unchanged size and type, so the reduction writes into this memory as long as
        // parents have the collection's tile size.
        pending->meanPixels = pending->pixels.rowRange(0, rows);
        pending->peakPixels = pending->pixels.rowRange(rows, 2 * rows);
        return pending;
    }
    // Its byte buffers keep their memory from the tile it held before.
    std::unique_ptr<PendingTile> pending = std::move(spareTiles_.back());
    spareTiles_.pop_back();
    pending->key.reset();
    pending->first = nullptr;
    pending->second = nullptr;
    pending->parent.reset();
    // Two encoding jobs count this down, and the second assembles the tile. A value left over from
    // the previous use would assemble too early or not at all.
    pending->planesLeft.store(2);
    pending->made.reset();
    pending->meanDone = {};
    pending->encodedDone = {};
    pending->writeSubmitted = false;
    pending->writtenDone = {};
    return pending;
}

TilerN::InflatedPtr TilerN::takeFromCache() {
    // A new tile is allocated only when the cache is empty, so the cache adds nothing to the peak.
    // With 5 tiles in the working set, 2 held by the queue and 3 prefetched, the new one makes 11.
    if (inflatedCache_.empty()) {
        // Every decoded tile lives in the working set, the cache, a batch in progress or a prefetch.
        const std::size_t prefetched = prefetch_ ? prefetch_->tiles.size() : 0;
        peakDecodedTiles_ = std::max(peakDecodedTiles_, inflatedTiles_.size() + heldByQueue_ + prefetched + 1);
        auto tile = std::make_shared<InflatedTMS>();
        use_huge_pages(tile->mean);
        use_huge_pages(tile->peak);
        use_huge_pages(tile->mask);
        return tile;
    }
    // A reused tile still holds the pixels of its former key, so callers must overwrite its planes
    // and scale before anyone reads them. Tiles pushed to the front are handed out first.
    InflatedPtr tile = inflatedCache_.front();
    inflatedCache_.pop_front();
    return tile;
}

// Reads and decodes on the calling thread, unlike submitDecode. The byte buffer belongs to the
// thread and keeps its capacity between tiles; the inner scope ends the read timing before the
// decode timing starts.
TilerN::InflatedPtr TilerN::inflateStored(const TelMetadatumPtr& record) {
    InflatedPtr inflated = takeFromCache();
    thread_local std::vector<std::uint8_t> bytes;
    {
        StagePhase reading(&stageClock_, StageClock::Phase::Read);
        inflater_->read(*record, bytes);
    }
    StagePhase decoding(&stageClock_, StageClock::Phase::Decode);
    inflater_->decode(bytes, *record, *inflated);
    return inflated;
}

// The job keeps raw pointers, so the caller must hold both record and tile until the future is
// ready. Urgent jobs are for tiles the current pile waits for; the others are the prefetch.
std::future<void> TilerN::submitDecode(const TelMetadatum* record, InflatedTMS* tile, bool urgent) {
    // Each helper reads (through its own file offsets) and decodes whole tiles.
    auto job = [this, record, tile] {
        thread_local std::vector<std::uint8_t> bytes;
        {
            HelperPhase reading(&stageClock_, StageClock::Phase::Read);
            inflater_->read(*record, bytes);
        }
        HelperPhase decoding(&stageClock_, StageClock::Phase::Decode);
        inflater_->decode(bytes, *record, *tile);
    };
    return urgent ? pool_->submit_urgent(std::move(job)) : pool_->submit(std::move(job));
}

std::vector<std::future<void>> TilerN::submitInflate(const std::vector<TelMetadatumPtr>& records) {
    std::vector<std::future<void>> decoded;
    decoded.reserve(records.size());
    try {
        for (const auto& record : records) {
            InflatedPtr tile = takeFromCache();
            // The map now owns the tile and shares the record, which keeps both raw pointers of
            // the job valid. The pixels may not be read before the returned futures are done.
            inflatedTiles_[record] = tile;  // held by the working set from now on
            decoded.push_back(submitDecode(record.get(), tile.get(), true));
        }
    } catch (...) {
        // Jobs already submitted are still writing into their tiles, so the exception must not
        // travel on to code that may recycle them until those jobs end.
        for (auto& future : decoded) {
            if (future.valid()) future.wait();
        }
        throw;
    }
    return decoded;
}

// Starts decoding the next pile's bottom while this pile is finishing. It uses this pile's bounds,
// which holds because both tops come from the same round. A refusal leaves prefetch_ empty.
void TilerN::prefetchBottom(const TelMetadatumPtr& nextTop, const PileBounds& bounds, std::size_t stillToMake) {
    IndexRegion region0;
    IndexRegion regionMin;
    pile_regions(*nextTop, bounds, region0, regionMin);
    std::vector<TelMetadatumPtr> records = bottomTiles(regionMin, bounds);
    // Only into tiles this pile has let go of, with enough left for the tiles it still makes:
    // fresh ones would fault in their memory page by page. Until the pile's levels have
    // released enough, a later level tries again.
    if (records.empty() || inflatedCache_.size() < records.size() + stillToMake ||
        inflatedTiles_.size() + heldByQueue_ + stillToMake + records.size() > maxTilesPerChunk_) {
        return;
    }
    logger_->debug("Reading the bottom of the pile under {} ahead: {} tiles", nextTop->key_string(), records.size());
    Prefetch prefetch{nextTop, std::move(records), {}, {}};
    try {
        for (const auto& record : prefetch.records) {
            InflatedPtr tile = takeFromCache();
            // Behind the work of this pile: its reductions and encodings come first.
            prefetch.decoding.push_back(submitDecode(record.get(), tile.get(), false));
            prefetch.tiles.push_back(std::move(tile));
        }
    } catch (...) {
        for (auto& future : prefetch.decoding) future.wait();
        throw;
    }
    // Set only after the last job was submitted, so prefetch_ is either empty or complete, with
    // records, tiles and futures at matching positions.
    prefetch_ = std::move(prefetch);
}

void TilerN::dropPrefetch() {
    if (!prefetch_) return;
    // A failure of a read no pile takes concerns nobody: the pile reads its tiles anew.
    for (auto& future : prefetch_->decoding) {
        // Waits without get, which leaves a stored exception unread. The wait itself is needed
        // because helpers may still be writing into the tiles that go back to the cache below.
        if (future.valid()) future.wait();
    }
    for (auto& tile : prefetch_->tiles) {
        if (inflatedCache_.size() < maxTilesPerChunk_) inflatedCache_.push_front(std::move(tile));
    }
    prefetch_.reset();
}

void TilerN::awaitInflate(std::vector<std::future<void>>& decoded, const std::vector<TelMetadatumPtr>& records) {
    {
        StagePhase waiting(&stageClock_, StageClock::Phase::Waiting);
        // The tiles were listed in inflatedTiles_ when their jobs were submitted, so this wait is
        // the point after which their pixels may be read.
        wait_all(decoded);
    }
    for (const auto& record : records) logger_->trace("Inflated {}", record->key_string());
}

void TilerN::inflateBatch(const std::vector<TelMetadatumPtr>& records) {
    std::vector<std::future<void>> decoded = submitInflate(records);
    awaitInflate(decoded, records);
}

std::vector<TelMetadatumPtr> TilerN::startPile(const TelMetadatum& top, const PileBounds& bounds,
                                               IndexRegion& region0, IndexRegion& regionMin) {
    pile_regions(top, bounds, region0, regionMin);
    logger_->debug("Inflating top tile {} with level 0={} --> level nm={}", top.key_string(), region0.to_string(),
                   regionMin.to_string());

    logger_->debug("Starting with cache size {}", inflatedCache_.size());
    // Recycles what the previous pile left behind. A reference count above one means a queued tile
    // still shares the image for encoding; encoding jobs use raw pointers and do not raise the
    // count. Such tiles are entered in heldByQueue_, and writeQueued takes them off again.
    for (auto& [record, tile] : inflatedTiles_) {
        if (tile.use_count() > 1) {
            heldByQueue_ += 1;  // still being encoded: recycled once written
            continue;
        }
        // Beyond the cap the tile stays in the map and is freed by the clear below.
        if (inflatedCache_.size() >= maxTilesPerChunk_) continue;
        inflatedCache_.push_back(std::move(tile));
    }
    logger_->debug("Cache size grew to {} vs {}", inflatedCache_.size(), maxTilesPerChunk_);
    inflatedTiles_.clear();

    logger_->debug("Inflating tiles {}-{} x {}-{}", regionMin.tiBegin, regionMin.tiEnd, regionMin.fiBegin,
                   regionMin.fiEnd);
    return bottomTiles(regionMin, bounds);
}

std::vector<TelMetadatumPtr> TilerN::bottomTiles(const IndexRegion& regionMin, const PileBounds& bounds) const {
    std::vector<TelMetadatumPtr> bottom;
    for (std::int64_t ti = regionMin.tiBegin; ti < regionMin.tiEnd; ++ti) {
        for (std::int64_t fi = regionMin.fiBegin; fi < regionMin.fiEnd; ++fi) {
            logger_->trace("Attempting to inflate tile {}-{}", ti, fi);
            // The probe carries indices and zooms only for the lookup; the stored record is what
            // gets returned, since reading needs the record and not just its position. Positions
            // without a tile are left out, so the list may be shorter than the region or empty.
            const auto found = existing_->find(std::make_shared<TelMetadatum>(ti, fi, bounds.tzMin, bounds.fzMin));
            if (found == existing_->end()) {
                logger_->trace("No content for {}", TelMetadatum(ti, fi, bounds.tzMin, bounds.fzMin).key_string());
                continue;
            }
            bottom.push_back(*found);
        }
    }
    return bottom;
}

// Memory comes first, because a tile made by this pile is missing from existing_ until it has been
// written. A null result means the child has no content, and the reduction treats that half as
// zero. The pointer is valid while inflatedTiles_ keeps the tile.
const InflatedTMS* TilerN::childFor(const TelMetadatumPtr& key) {
    if (const auto inMemory = inflatedTiles_.find(key); inMemory != inflatedTiles_.end()) return inMemory->second.get();
    const auto stored = existing_->find(key);
    if (stored == existing_->end()) return nullptr;
    // Made by an earlier pile: its parents need it back from disk.
    logger_->trace("Reading child {} from disk", key->key_string());
    InflatedPtr tile = inflateStored(*stored);
    const InflatedTMS* child = tile.get();
    // Kept in the working set, so another parent of this child finds it without a second read.
    inflatedTiles_[*stored] = std::move(tile);
    return child;
}

void TilerN::prepareTile(PendingTile& pending) {
    const TelMetadatum& key = *pending.key;
    logger_->trace("Attempting to generate ti({}) fi({}) tz({}) fz({})", key.ti, key.fi, key.tz, key.fz);
    pending.first = nullptr;
    pending.second = nullptr;
    pending.parent.reset();
    // Level-0 tiles have no children. Like a tile without any child found, they leave here with a
    // null parent, which tells generatePile to skip the key.
    if (key.tz == 0 && key.fz == 0) return;
    const ChildKeys children = child_keys(key);
    pending.first = childFor(children.first);
    pending.second = childFor(children.second);
    const int found = (pending.first != nullptr) + (pending.second != nullptr);
    logger_->trace("Found {} tiles with content for {} {} {} {}", found, key.ti, key.fi, key.tz, key.fz);
    if (found == 0) return;
    pending.parent = takeFromCache();
    // Higher levels find it as a child before it is written.
    inflatedTiles_[pending.key] = pending.parent;
}

void TilerN::prepareReduction(PendingTile& pending) {
    // The returned flag is not needed: prepareTile sets a parent only when at least one child was
    // found, and false is reserved for two absent children.
    prepare_reduction(pending.first, pending.second, *pending.parent, pending.meanPixels, pending.peakPixels);
}

void TilerN::reduceRows(PendingTile& pending, cv::Range rows) {
    // The axis has to match the pair chosen by child_keys: a tile with tz 1 and fz 3 joins two
    // children along time, one with tz 0 and fz 3 joins two along frequency.
    reduce_and_quantise_rows(pending.key->tz >= 1 ? ChildAxis::Time : ChildAxis::Frequency, pending.first,
                             pending.second, *pending.parent, pending.meanPixels, pending.peakPixels, rows);
}

std::vector<std::future<void>> TilerN::submitReductions(const std::vector<std::unique_ptr<PendingTile>>& made) {
    std::vector<std::future<void>> reduced;
    if (made.empty()) return reduced;
    // Levels near a pile's top hold a handful of tiles, and the levels above wait for them.
    const std::size_t helpers = pool_->size();
    // Rounds 2 * helpers / tiles up. With 8 helpers and 3 tiles that is (16 + 3 - 1) / 3 = 6 parts
    // per tile, 18 jobs in total; from 8 tiles on each is one job. Short tiles may yield fewer
    // ranges than asked for.
    const int parts = made.size() >= helpers ? 1 : static_cast<int>((2 * helpers + made.size() - 1) / made.size());
    try {
        for (const auto& pending : made) {
            PendingTile* tile = pending.get();
            // Allocates the planes and sets the parent's scale on this thread. It must precede the
            // tile's row jobs, which share those planes and write to separate rows without
            // locking.
            prepareReduction(*tile);
            for (const cv::Range rows : reduction_row_ranges(tile->parent->mean.size(), parts)) {
                reduced.push_back(pool_->submit_urgent([tile, rows, clock = &stageClock_] {
                    HelperPhase reducing(clock, StageClock::Phase::Reduce);
                    reduceRows(*tile, rows);
                }));
            }
        }
    } catch (...) {
        // The jobs point at pending tiles owned by the caller, which may recycle them as soon as
        // the exception arrives.
        for (auto& future : reduced) future.wait();
        throw;
    }
    return reduced;
}

// Runs twice per tile, once for the mean plane and once for the peak plane together with the mask.
// The two calls may run at the same time, as they write separate buffers.
void TilerN::encodePlaneOf(PendingTile& pending, bool mean) {
    const TelMetadatum& key = *pending.key;
    const InflatedTMS& parent = *pending.parent;
    try {
        if (mean) {
            TileNWriter::encodePlane(pending.meanPixels, pending.meanPng);
        } else {
            TileNWriter::encodePlane(pending.peakPixels, pending.peakPng);
            TileNWriter::encodeMask(parent.mask, pending.maskPng);
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Failed to encode the planes of tile {} {} {} {} as PNG: {}", key.ti,
                                             key.fi, key.tz, key.fz, e.what()));
    }
    // The job finishing second puts the tile together.
    if (pending.planesLeft.fetch_sub(1) == 1) {
        TileNWriter::assembleTile(key.ti, key.fi, key.tz, key.fz, parent.scale, parent.offset, pending.meanPng,
                                  pending.peakPng, pending.maskPng, pending.encoded);
    }
}

// Loads stored children of a level's missing tiles in parallel and waits for them. With tzMin 1,
// for example, tiles above the pile's first frequency level need time children at zoom 0, which
// this pile did not load. Doing it before prepareTile spares childFor reading them one at a time.
void TilerN::prefetchChildren(const std::vector<TelMetadatumPtr>& keys) {
    std::vector<TelMetadatumPtr> stored;
    TelMetadatumSet wanted;
    for (const auto& key : keys) {
        if (key->tz == 0 && key->fz == 0) continue;
        const ChildKeys children = child_keys(*key);
        for (const auto& child : {children.first, children.second}) {
            // Skips children already in memory and those seen earlier in this call, so no image is
            // decoded twice.
            if (inflatedTiles_.count(child) != 0 || !wanted.insert(child).second) continue;
            const auto found = existing_->find(child);
            // Made by an earlier pile: its parents need it back from disk.
            if (found != existing_->end()) stored.push_back(*found);
        }
    }
    for (const auto& record : stored) logger_->trace("Reading child {} from disk", record->key_string());
    inflateBatch(stored);
}

// Drops a level from the working set once its parents are reduced. The entry goes even if the
// cache is full, in which case the image is freed, and a tile still being encoded lives on through
// its queued record.
void TilerN::releaseLevel(std::int64_t tz, std::int64_t fz) {
    for (auto it = inflatedTiles_.begin(); it != inflatedTiles_.end();) {
        if (it->first->tz != tz || it->first->fz != fz) {
            ++it;
            continue;
        }
        if (it->second.use_count() > 1) {
            heldByQueue_ += 1;  // still being encoded: recycled once written
        } else if (inflatedCache_.size() < maxTilesPerChunk_) {
            inflatedCache_.push_front(std::move(it->second));
        }
        it = inflatedTiles_.erase(it);
    }
}

void TilerN::submitWrite(PendingTile& pending) {
    // Both encoding futures must be set before this call, because the writing thread starts by
    // waiting on them. The order of these calls is the order of tiles in the files.
    pending.writeSubmitted = true;
    pending.writtenDone = writing_->submit([this, tile = &pending] { writeTile(*tile); });
}

void TilerN::writeTile(PendingTile& pending) {
    try {
        // get rethrows an encoding failure here, so it takes the same path as a failed write. Both
        // futures are needed, as either job may be the one that assembles the tile.
        pending.meanDone.get();
        pending.encodedDone.get();
        if (stopRequested() || discardWrites_.load()) {
            // A skipped tile keeps made null, which writeQueued recognises. The flag stays set
            // afterwards, so no later checkpoint can claim a state with a gap in it.
            writesSkipped_.store(true);
            return;
        }
        HelperPhase writing(&stageClock_, StageClock::Phase::Write);
        pending.made = writer_->writeEncoded(pending.encoded);
    } catch (...) {
        // Tiles queued behind the failed one are then skipped too, rather than being written after
        // a gap. The exception reaches the calling thread through writtenDone.
        discardWrites_.store(true);
        throw;
    }
}

// Works in two steps: the writing thread records the state and the checkpoint thread saves it,
// joined by a promise. progress is captured by reference and must outlive the job.
void TilerN::submitCheckpoint(const TelMetadatumPtr& top, const PileBounds& bounds, std::uint64_t pileSize,
                              StageProgress& progress) {
    // Taken on the writing thread, right after the pile's last tile, so the files hold the
    // pile exactly; none when a tile of the pile or before it was left unwritten.
    auto taken = std::make_shared<std::promise<std::optional<TileNWriter::CheckpointState>>>();
    std::shared_future<std::optional<TileNWriter::CheckpointState>> state = taken->get_future().share();
    writing_->submit([this, top, bounds, pileSize, taken] {
        try {
            if (writesSkipped_.load()) {
                // The promise is fulfilled on each path, with a state, with nothing or with an
                // exception, because the saving job blocks on it.
                taken->set_value(std::nullopt);
                return;
            }
            taken->set_value(writer_->checkpointState(*top, bounds, pileSize));
        } catch (...) {
            discardWrites_.store(true);
            taken->set_exception(std::current_exception());
        }
    });
    // Saved on a thread of its own: its syncs, which can wait for the disk, do not hold up
    // the tiles that follow, while checkpoints still go out in order.
    checkpoints_.push_back(checkpointing_->submit([this, state, &progress] {
        // Waits for the writing thread to reach the end of the pile, and rethrows if taking the
        // state failed. An empty state ends the job without counting a checkpoint.
        const std::optional<TileNWriter::CheckpointState> taken = state.get();
        if (!taken) return;
        try {
            HelperPhase writing(&stageClock_, StageClock::Phase::Write);
            writer_->saveCheckpoint(*taken);
        } catch (...) {
            discardWrites_.store(true);
            throw;
        }
        progress.checkpoints.fetch_add(1);
    }));
}

void TilerN::collectCheckpoints(bool wait) {
    while (!checkpoints_.empty()) {
        std::future<void>& front = checkpoints_.front();
        // The checkpoint thread works in order, so when the oldest is not ready the later ones are
        // not either, and the call can return at once.
        if (!wait && front.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        std::future<void> done = std::move(front);
        // Removed from the queue before get, which may throw; a used future left at the front
        // would break the next wait on it.
        checkpoints_.pop_front();
        done.get();
    }
}

void TilerN::drainWrites(TelMetadatumSet& remaining) {
    // Unless a stop intervenes, existing_ and remaining afterwards reflect each queued tile, which
    // the choice of new piles builds on.
    writeQueued(queue_, 0, remaining);
    collectCheckpoints(true);
}

// Collects written tiles from the front until keep are left, blocking when the oldest is not
// finished. existing_ and remaining are changed here on the calling thread, so the writing thread
// does not touch them.
void TilerN::writeQueued(PendingQueue& queue, std::size_t keep, TelMetadatumSet& remaining) {
    collectCheckpoints(false);
    // Written one by one in key order by the writing thread, so the files do not depend on the helpers.
    while (queue.size() > keep && !stopRequested()) {
        PendingTile& pending = *queue.front();
        {
            StagePhase waiting(&stageClock_, StageClock::Phase::Waiting);
            pending.writtenDone.get();
        }
        // The record stays at the front of the queue, and abandonQueued recycles its image later.
        if (!pending.made) break;  // skipped by a stop
        StagePhase writing(&stageClock_, StageClock::Phase::Write);
        const TelMetadatumPtr made = pending.made;
        existing_->insert(made);
        if (remaining.erase(made) != 1) logger_->warn("Generated {}, but it wasn't remaining??", made->key_string());
        // A higher count means the working set still needs the image as a child; releaseLevel or
        // startPile recycles it then. At one, it was counted in heldByQueue_ when it left the
        // working set, so that entry is taken back here.
        if (pending.parent.use_count() == 1) {
            // Its pile's working set was recycled already: the queue held the last reference.
            heldByQueue_ -= 1;
            if (inflatedCache_.size() < maxTilesPerChunk_) inflatedCache_.push_back(std::move(pending.parent));
        }
        pending.parent.reset();  // a spare holds no tile
        // Spares keep their buffers' memory, so the next levels write into pages already
        // mapped: there are never more of them than the tiles of one level, which were all
        // pending at once.
        if (spareTiles_.size() < maxTilesPerChunk_) spareTiles_.push_back(std::move(queue.front()));
        queue.pop_front();
    }
}

// Throws away the queued tiles after a stop or a failure. The flag makes jobs that have not begun
// writing skip, and the waits come before the recycling, since the jobs still use the images and
// buffers.
void TilerN::abandonQueued(PendingQueue& queue) {
    discardWrites_.store(true);
    for (auto& pending : queue) pending->waitForJobs();
    // Checkpoints after a discarded tile are skipped; a failure of one is the failure in hand.
    for (auto& checkpoint : checkpoints_) checkpoint.wait();
    checkpoints_.clear();
    discardWrites_.store(false);
    for (auto& pending : queue) {
        // Taken out of the working set first, so that an image is not reachable as a child and
        // handed out from the cache at the same time. For a tile of an earlier pile the key is
        // gone already and erase does nothing.
        inflatedTiles_.erase(pending->key);
        inflatedCache_.push_front(std::move(pending->parent));
    }
    queue.clear();
    heldByQueue_ = 0;
}

// Makes the missing tiles under one top. A normal return does not mean they are written: the last
// ones may still be in the queue. After a stop it returns with the pile incomplete.
void TilerN::generatePile(const TelMetadatumPtr& top, const TelMetadatumPtr& nextTop, const PileBounds& bounds,
                          std::uint64_t pileSize, TelMetadatumSet& remaining) {
    logger_->debug("Generating pile from tile: {}", top->key_string());
    IndexRegion region0;
    IndexRegion regionMin;
    PendingQueue& queue = queue_;
    try {
        const std::vector<TelMetadatumPtr> bottom = startPile(*top, bounds, region0, regionMin);
        std::vector<std::future<void>> decoding;
        // Compares the pointers, not the keys: process passes the same object first as nextTop and
        // then as top. Any other prefetch is dropped and the bottom is read anew.
        if (prefetch_ && prefetch_->top == top) {
            // Read while the pile before finished: the same tiles, taken into the working set.
            for (std::size_t i = 0; i < prefetch_->records.size(); ++i) {
                // The images may still be decoding at this point. Their futures move along below,
                // and the common wait afterwards covers both branches.
                inflatedTiles_[prefetch_->records[i]] = std::move(prefetch_->tiles[i]);
            }
            decoding = std::move(prefetch_->decoding);
            prefetch_.reset();
        } else {
            dropPrefetch();
            // The previous pile's last tiles are encoded and written while this pile's bottom is
            // decoded, when both fit the budget at once.
            if (heldByQueue_ + bottom.size() > maxTilesPerChunk_ || pileSize > maxTilesPerChunk_) {
                drainWrites(remaining);
            }
            decoding = submitInflate(bottom);
        }
        awaitInflate(decoding, bottom);
        logger_->debug("Inflated {} tiles", inflatedTiles_.size());
        // The pile before may still be writing: its tiles, this pile's and those it makes stay
        // within the budget.
        const std::size_t toMake = tiles_from(region0, bounds, bounds.tzMin, bounds.fzMin);
        // With a limit of 100, 20 tiles held by the queue, 40 loaded and 50 to make, the sum is
        // 110, so tiles are collected one at a time until the queue holds 10 or fewer. toMake
        // counts the bottom level as well, which errs towards waiting.
        while (!queue.empty() && heldByQueue_ + inflatedTiles_.size() + toMake > maxTilesPerChunk_ &&
               !stopRequested()) {
            writeQueued(queue, queue.size() - 1, remaining);
        }
        if (stopRequested()) return;
        if (inflatedTiles_.empty()) {
            logger_->debug("Pile is empty. Nothing to generate.");
            return;
        }

        // The order matters: a tile at time zoom 0 is made from the level one frequency zoom
        // below, any other from the level one time zoom below. Going through frequency inside time
        // has those levels finished first when they belong to this pile.
        for (std::int64_t tz = bounds.tzMin; tz <= bounds.tzMax && !stopRequested(); ++tz) {
            for (std::int64_t fz = bounds.fzMin; fz <= bounds.fzMax && !stopRequested(); ++fz) {
                const IndexRegion level{coarser_index(region0.tiBegin, tz), coarser_index(region0.fiBegin, fz),
                                        coarser_index(region0.tiEnd, tz), coarser_index(region0.fiEnd, fz)};
                logger_->debug("Generating level ({}, {}) for inds {}-{} x {}-{} = {}-{}x{}-{}@level0", tz, fz,
                               level.tiBegin, level.tiEnd, level.fiBegin, level.fiEnd, region0.tiBegin, region0.tiEnd,
                               region0.fiBegin, region0.fiEnd);
                const bool bottom = tz == bounds.tzMin && fz == bounds.fzMin;
                std::vector<TelMetadatumPtr> missing;
                for (std::int64_t ti = level.tiBegin; ti < level.tiEnd; ++ti) {
                    for (std::int64_t fi = level.fiBegin; fi < level.fiEnd; ++fi) {
                        auto key = std::make_shared<TelMetadatum>(ti, fi, tz, fz);
                        if (existing_->find(key) == existing_->end()) {
                            missing.push_back(std::move(key));
                            continue;
                        }
                        if (!bottom) logger_->trace("non-min zoom {} was already generated from a prior iteration", key->key_string());
                        // A tile that is already stored must also leave remaining, or process
                        // would keep choosing piles for it.
                        if (remaining.erase(key) == 1) {
                            if (bottom) {
                                logger_->warn("min zoom {} was listed as remaining?", key->key_string());
                            } else {
                                logger_->debug("Already generated {} which was remaining, but not at min zoom",
                                               key->key_string());
                            }
                        } else {
                            logger_->trace("Already generated {}, and it wasn't remaining (as expected/needed)",
                                           key->key_string());
                        }
                    }
                }
                // A level of fewer tiles than helpers leaves some idle: they read the next pile's bottom.
                if (nextTop && !prefetch_ && missing.size() < pool_->size()) {
                    // The count starts at the current level, because that level's tiles have not
                    // been taken from the cache yet.
                    prefetchBottom(nextTop, bounds, tiles_from(region0, bounds, tz, fz));
                }
                // Comes before the loop below, whose prepareTile looks the children up one after
                // another.
                prefetchChildren(missing);
                std::vector<std::unique_ptr<PendingTile>> made;
                for (auto& key : missing) {
                    auto pending = takePendingTile();
                    pending->key = std::move(key);
                    prepareTile(*pending);
                    if (!pending->parent) {
                        logger_->trace("No content for {}", pending->key->key_string());
                        // Keeps its buffers for the next tile rather than mapping fresh ones.
                        if (spareTiles_.size() < maxTilesPerChunk_) spareTiles_.push_back(std::move(pending));
                        continue;
                    }
                    made.push_back(std::move(pending));
                }
                // The level's parents are complete before the next level reads them; their
                // encoding overlaps the next levels.
                try {
                    std::vector<std::future<void>> reduced = submitReductions(made);
                    StagePhase waiting(&stageClock_, StageClock::Phase::Waiting);
                    // Encoding reads the quantised pixels and the next level reads the parents, so
                    // neither may begin before the reductions are through.
                    wait_all(reduced);
                } catch (...) {
                    // These parents are already listed as children for higher levels but may be
                    // half filled, so they are removed before the exception goes on.
                    for (auto& pending : made) {
                        inflatedTiles_.erase(pending->key);
                        inflatedCache_.push_front(std::move(pending->parent));
                    }
                    throw;
                }
                for (auto& pending : made) {
                    // Makes room for one more. With 8 helpers window_ is 16: the queue is brought
                    // down to 15 and the push below fills it to 16. This limits the encoded tiles
                    // waiting in memory when writing is slower than encoding.
                    writeQueued(queue, window_ - 1, remaining);
                    if (stopRequested()) break;
                    // Mean and peak planes are encoded by separate jobs, halving the wait for a tile.
                    PendingTile* tile = pending.get();
                    // Submitted as ordinary jobs, so urgent decoding and reductions, which later
                    // levels wait for, are not held up by encoding.
                    tile->meanDone = pool_->submit([tile, clock = &stageClock_] {
                        HelperPhase encoding(clock, StageClock::Phase::Encode);
                        encodePlaneOf(*tile, true);
                    });
                    tile->encodedDone = pool_->submit([tile, clock = &stageClock_] {
                        HelperPhase encoding(clock, StageClock::Phase::Encode);
                        encodePlaneOf(*tile, false);
                    });
                    submitWrite(*tile);
                    queue.push_back(std::move(pending));
                }
                for (auto& pending : made) {
                    // Queued entries were moved from and are null. What remains are tiles a stop
                    // kept from being queued; they have no jobs, so their images can be recycled
                    // at once.
                    if (!pending) continue;
                    inflatedTiles_.erase(pending->key);
                    inflatedCache_.push_front(std::move(pending->parent));
                }
                // A level along time is the child of the next one only (the first row's
                // frequency parents came before), and the top row's parents lie in later piles.
                if (tz >= 1 && !stopRequested()) {
                    // Also lets go of children that prefetchChildren read from below the pile. The
                    // freed images feed the parents of later levels and let prefetchBottom find
                    // enough room in the cache.
                    releaseLevel(tz - 1, fz);
                    if (tz == bounds.tzMax) releaseLevel(tz, fz);
                }
                logger_->debug("Queued {} tiles at level ({}, {})", queue.size(), tz, fz);
            }
        }
    } catch (...) {
        // Jobs of this and earlier piles may still be running, so they are waited for before the
        // exception leaves. The failed pile gets no checkpoint, as process does not reach that
        // call.
        abandonQueued(queue);
        dropPrefetch();
        throw;
    }
}

}  // namespace telmora
