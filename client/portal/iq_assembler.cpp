/*
 * Assembles the IQ tiles of a requested time and frequency range into a buffered plane, on a
 * worker thread that the constructor starts. A caller posts bounds; the worker takes the latest
 * ones, learns where each channel's tile grid begins, turns the bounds into regions, then fetches,
 * checks and decodes their tiles. The plane is committed only if at least one tile was written and
 * none was damaged; otherwise it is held back and filled again by the next run. request_mutex_
 * guards the handover of bounds, while the learned grids and the tile counts have mutexes of their
 * own because callers read them during an assembly.
 */
#include "client/portal/iq_assembler.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "client/portal/collection_record_check.h"
#include "client/portal/iq_regions.h"
#include "client/portal/raw_data_memory.h"
#include "common/available_memory.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/storage/iq_tile_table.h"

namespace telmora {

IQAssembler::IQAssembler(std::shared_ptr<BaseBackendClient> backend_client, const std::string& collection_id,
                         const std::string& name)
    : logger_(get_child_logger("IQAssembler", name)),
      backend_client_(std::move(backend_client)),
      collection_(backend_client_->get_loaded_collection(collection_id)),
      iq_index_(backend_client_->get_iq_metadata(collection_id)),
      config_(Config::config_struct()),
      collection_id_(collection_id) {
    // These checks come before anything that reads the record, and before the thread exists, so a
    // throw here leaves no worker to join.
    if (!collection_->metadata || !iq_index_) throw std::runtime_error("invalid collection record: no record or index");
    check_iq_collection_record(record());
    plane_buffer_ = std::make_shared<IQPlaneBuffer>(record().tileSize, name);
    logger_->debug("constructor");
    // Started last, because the worker uses the index, the record and the plane buffer at once.
    worker_ = std::thread([this] { assemble_plane_worker(); });
}

IQAssembler::~IQAssembler() {
    logger_->debug("~IQAssembler");
    {
        // stop_ changes under the mutex that wait_for_request holds while testing it, so the
        // notification below cannot fall between that test and the wait. The abort is for a worker
        // that waits for a free plane instead.
        std::lock_guard lock(request_mutex_);
        stop_ = true;
        plane_buffer_->abort_in_progress_plane();
    }
    request_cv_.notify_all();
    // The join must precede the resets below: until it returns, the worker may still use the held
    // plane, the buffer and the backend client.
    if (worker_.joinable()) worker_.join();
    logger_->debug("~IQAssembler: Assemble plane thread joined!");
    held_plane_.reset();
    plane_buffer_.reset();
    logger_->debug("~IQAssembler: plane_buffer released");
    collection_.reset();
    backend_client_.reset();
    logger_->debug("~IQAssembler: backend_client released");
}

// There is one slot for requests: newer bounds replace any the worker has not yet taken, and an
// assembly already running is not interrupted.
PortalBounds IQAssembler::request_assemble_bounds(const PortalBounds& bounds) {
    logger_->debug("request_assemble_bounds {}", bounds.to_string());
    {
        std::lock_guard lock(request_mutex_);
        pending_.emplace(bounds);
        state_ = kAssembling;
        // Nothing of this request is in yet; a request the plane already holds stays at 0 of 0.
        tiles_done_ = 0;
        tiles_total_ = 0;
    }
    request_cv_.notify_all();
    return bounds;
}

// Ends the worker for good without waiting for it: bounds posted afterwards are stored but not
// assembled. Call join() to wait.
void IQAssembler::request_stop() {
    logger_->debug("request_stop");
    {
        std::lock_guard lock(request_mutex_);
        stop_ = true;
        plane_buffer_->abort_in_progress_plane();
    }
    request_cv_.notify_all();
}

void IQAssembler::join() {
    logger_->debug("join");
    // Blocks until a stop is requested, as the worker loop has no other end. The test lets the
    // destructor run after an explicit join().
    if (worker_.joinable()) worker_.join();
}

IQAssembler::AssemblyCounts IQAssembler::last_assembly() const {
    std::lock_guard lock(counts_mutex_);
    return counts_;
}

// Only looks up, never fetches. A channel not learned yet gets its own setting and that setting's
// start, so region and memory figures asked for before an assembly may rest on this fallback.
IQTileGrid IQAssembler::tile_grid(std::size_t fes, std::size_t ci) const {
    std::lock_guard lock(grids_mutex_);
    if (auto it = tile_grids_.find({fes, ci}); it != tile_grids_.end()) return it->second;
    return {fes, record().frontEndSettings[fes].timeSec.min};
}

std::vector<IQRegion> IQAssembler::regions_for(const PortalBounds& bounds) const {
    return iq_regions_for(bounds, record(), [this](std::size_t fes, std::size_t ci) { return tile_grid(fes, ci); });
}

// The probe carries the smallest ti and fi, so lower_bound lands on the channel's first tile if
// there is one. Otherwise it lands on another channel's entry or the end, hence the comparison of
// fes and ci. This relies on the index sorting by fes and ci before ti and fi.
bool IQAssembler::has_tiles(std::size_t fes, std::size_t ci) const {
    const auto first_key = std::make_shared<IQMetadatum>(std::numeric_limits<std::int64_t>::min(),
                                                         std::numeric_limits<std::int64_t>::min(),
                                                         static_cast<std::int64_t>(fes), static_cast<std::int64_t>(ci), 0,
                                                         0, 0, Bytes32{});
    const auto it = iq_index_->lower_bound(first_key);
    return it != iq_index_->end() && (*it)->fes == static_cast<std::int64_t>(fes) &&
           (*it)->ci == static_cast<std::int64_t>(ci);
}

// Takes the origin from the channel's first tile, or else from an earlier setting with the same
// band. It runs on the worker, whose tile_bytes_ and damaged_tiles_ it uses without a lock.
// grids_mutex_ is released before the fetch, so that tile_grid callers do not wait for the backend
// and the recursive call can take it again.
IQTileGrid IQAssembler::learn_tile_grid(std::size_t fes, std::size_t ci) {
    {
        std::lock_guard lock(grids_mutex_);
        if (auto it = tile_grids_.find({fes, ci}); it != tile_grids_.end()) return it->second;
    }
    const TMCMetadata& r = record();
    const double setting_start = r.frontEndSettings[fes].timeSec.min;
    IQTileGrid grid{fes, setting_start};
    if (has_tiles(fes, ci)) {
        const auto first_key = std::make_shared<IQMetadatum>(std::numeric_limits<std::int64_t>::min(),
                                                             std::numeric_limits<std::int64_t>::min(),
                                                             static_cast<std::int64_t>(fes),
                                                             static_cast<std::int64_t>(ci), 0, 0, 0, Bytes32{});
        const auto entry = *iq_index_->lower_bound(first_key);
        backend_client_->get_iq(collection_id_, entry, tile_bytes_);
        const fb::IQSampleTile* tile =
            tile_bytes_.empty() ? nullptr : verified_iq_tile(tile_bytes_.data(), tile_bytes_.size());
        // Without it the channel's regions would sit on the setting's start, shifted.
        if (tile == nullptr) damaged_tiles_.insert(entry.get());
        // An unusable tile was counted as damaged above; a readable tile that merely lacks an
        // origin is not, and the assembly can still succeed on the setting's start.
        if (tile == nullptr || tile->origin() == nullptr) {
            logger_->warn("assemble_plane: no time origin in tile {}; using the setting's start", entry->key_string());
            return grid;  // asked again next time
        }
        // Whole seconds plus fraction: 100 and 0.25 give 100.25.
        grid.time_origin = static_cast<double>(tile->origin()->originSec()) + tile->origin()->originFrac();
    } else {
        // A channel without tiles of its own lies on the grid of an earlier setting that
        // recorded the same band and ran on into this one.
        const Range& band = r.frontEndSettings[fes].channelsHz[ci];
        // Walks back from the setting just before: fes 2 visits 1, then 0, and fes 0 visits none.
        // The first setting whose channel ci has another band ends the search, since the recording
        // did not run on across it.
        for (std::size_t earlier = fes; earlier-- > 0;) {
            const auto& channels = r.frontEndSettings[earlier].channelsHz;
            if (ci >= channels.size() || channels[ci].min != band.min || channels[ci].max != band.max) break;
            if (has_tiles(earlier, ci)) {
                // Recurses one level at most, because the earlier setting is known to have tiles.
                // The grid keeps that setting's fes, under which the tiles are indexed.
                grid = learn_tile_grid(earlier, ci);
                break;
            }
        }
    }
    logger_->debug("Tiles of fes {} channel {}: indexed under fes {}, time origin {} (setting starts {})", fes, ci,
                   grid.fes, grid.time_origin, setting_start);
    std::lock_guard lock(grids_mutex_);
    tile_grids_[{fes, ci}] = grid;
    return grid;
}

// Called for its side effect: the regions are dropped, but each channel iq_regions_for asks about
// gets its grid learned. It must run before regions_for, which only looks grids up.
void IQAssembler::learn_tile_grids(const PortalBounds& bounds) {
    iq_regions_for(bounds, record(), [this](std::size_t fes, std::size_t ci) { return learn_tile_grid(fes, ci); });
}

void IQAssembler::assemble_plane_worker() {
    logger_->debug("assemble_plane_worker");
    while (!stop_) {
        if (wait_for_request()) {
            logger_->debug("assemble_plane_worker: Assembling plane for bounds {}", current_bounds_.to_string());
            assemble_plane();
        }
    }
}

// Returns true only after moving a new request into current_bounds_. A timeout, a stop without a
// request and a request already covered all return false, and the worker loop then tests stop_
// again.
bool IQAssembler::wait_for_request() {
    std::unique_lock lock(request_mutex_);
    if (!pending_) {
        logger_->trace("wait_for_request: Waiting for request");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!pending_ && !stop_) {
            if (request_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (!pending_) logger_->trace("wait_for_request: Timed out waiting for request");
                break;
            }
            if (!pending_ && !stop_) {
                logger_->trace("wait_for_request: Waiting for request");
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
        }
    }
    // Tested again whatever ended the wait, so a request that arrives just as the second runs out
    // is still taken.
    if (!pending_) {
        logger_->trace("wait_for_request: No new request");
        return false;
    }
    // Bounds assembled for 0 to 10 s cover a later request for 2 to 5 s in the same band, so no
    // new plane is made. fail_assembly resets current_bounds_, which keeps a failed range from
    // counting as covered.
    if (current_bounds_.contains(*pending_)) {
        logger_->debug("wait_for_request: Request is satisfied by current bounds");
        pending_.reset();
        // The request had set kAssembling; without this, anyone watching the state would wait for
        // an assembly that never starts.
        state_ = kDone;
        return false;
    }
    current_bounds_ = *pending_;
    pending_.reset();
    return true;
}

// Every unsuccessful exit of assemble_plane passes through here. Waiters for a plane are woken on
// failure too, so they must look at state_ and not take the wake-up as success.
void IQAssembler::fail_assembly(const char* why) {
    logger_->warn("assemble_plane: {}", why);
    {
        // A later request for the same bounds must assemble again.
        std::lock_guard lock(request_mutex_);
        current_bounds_ = PortalBounds();
        state_ = kFailed;
    }
    plane_ready_cv_.notify_all();
    request_cv_.notify_all();
}

void IQAssembler::assemble_plane() {
    logger_->debug("assemble_plane");
    PortalBounds bounds;
    {
        std::lock_guard lock(request_mutex_);
        bounds = current_bounds_;
    }
    // Keyed by index entry, so a tile that fails both while its grid is learned and in the loop
    // below counts once.
    damaged_tiles_.clear();
    tiles_done_ = 0;
    tiles_total_ = 0;
    learn_tile_grids(bounds);
    const std::vector<IQRegion> regions = regions_for(bounds);
    tiles_total_ = iq_region_tile_count(regions);
    const TMCMetadata& r = record();
    logger_->debug("Bounds = {}. Tile={}x{}. Grid={} Hz x {} Sec. ", bounds.to_string(), r.tileSize.width,
                   r.tileSize.height, r.gridHz, r.gridSec);
    {
        // Published before any early return, so that a failed run does not leave the previous
        // run's counts. Damage found while learning the grids is already included.
        std::lock_guard lock(counts_mutex_);
        counts_ = AssemblyCounts{static_cast<std::int64_t>(regions.size()), 0, 0,
                                 static_cast<std::int64_t>(damaged_tiles_.size())};
    }
    if (regions.empty()) {
        fail_assembly("No IQ region in the requested bounds");
        return;
    }

    // A plane that received no tile last time is still ours to fill.
    std::shared_ptr<IQPlane> plane = std::move(held_plane_);
    // The held plane comes first: it is still IN_PROGRESS, so asking the buffer for another would
    // wait for a plane that this worker itself keeps.
    if (!plane) plane = plane_buffer_->get_in_progress_plane();
    if (!plane) {
        logger_->warn("assemble_plane: Unable to get in progress buffer");
        fail_assembly("No plane to assemble into");
        return;
    }
    // Locked by hand from here on; the catch below and the end of the tile loops each unlock it.
    IQPlaneContent* content = plane->lock_and_get_mutable_content();
    if (content == nullptr) {
        fail_assembly("Unable to lock the in progress plane");
        return;
    }
    try {
        content->set_slices(regions, r);
    } catch (const std::exception& e) {
        plane->unlock_content();
        held_plane_ = plane;
        fail_assembly(e.what());
        return;
    }

    std::int64_t written = 0;
    std::int64_t missing = 0;
    // k is the position in the same list that set_slices received and tells set_iq_data which
    // slice a tile belongs to. A stop is noticed between slices and between ti rows, not within a
    // row.
    for (std::size_t k = 0; k < regions.size() && !stop_; ++k) {
        const IQRegion& region = regions[k];
        logger_->debug("Slice: {}", region.to_string());
        for (std::int64_t ti = region.ti_from; ti <= region.ti_to && !stop_; ++ti) {
            // Both ends are inclusive: ti 5 to 7 with fi 0 to 3 makes 12 tiles. tiles_done_
            // advances in the loop header, so tiles skipped by continue count as progress too.
            for (std::int64_t fi = region.fi_from; fi <= region.fi_to; ++fi, ++tiles_done_) {
                const auto key = std::make_shared<IQMetadatum>(ti, fi, region.fes, region.ci, 0, 0, 0, Bytes32{});
                const auto it = iq_index_->lower_bound(key);
                // lower_bound returns the next entry when the wanted one is absent, so all four
                // indices must match.
                if (it == iq_index_->end() || (*it)->ti != ti || (*it)->fi != fi || (*it)->fes != region.fes ||
                    (*it)->ci != region.ci) {
                    logger_->debug("Could not find iq metadatum for index {}", key->key_string());
                    // A tile absent from the index is a gap in the recording, not damage: it is
                    // reported, but the plane can still be committed.
                    ++missing;
                    continue;
                }
                const std::shared_ptr<IQMetadatum>& entry = *it;
                // The index has the tile: bytes that cannot be used would leave a silent gap.
                const auto damaged = [&] { damaged_tiles_.insert(entry.get()); };
                logger_->debug("Found metadatum for index {}", entry->to_string());
                backend_client_->get_iq(collection_id_, entry, tile_bytes_);
                if (tile_bytes_.empty()) {
                    logger_->debug("assemble_plane: Unable to obtain data for tile {}", key->key_string());
                    damaged();
                    continue;
                }
                logger_->debug("Got iq buffer of size {}", tile_bytes_.size());
                // The tile is read in place from tile_bytes_, so the pointer holds only until the
                // next get_iq. Verification comes before any field is touched.
                const fb::IQSampleTile* tile = verified_iq_tile(tile_bytes_.data(), tile_bytes_.size());
                if (tile == nullptr) {
                    logger_->error("assemble_plane: Invalid IQ buffer");
                    damaged();
                    continue;
                }
                if (tile->iqImage() == nullptr) {
                    logger_->error("assemble_plane: IQ buffer is null");
                    damaged();
                    continue;
                }
                if (tile->maskImage() == nullptr) {
                    logger_->error("assemble_plane: Mask buffer is null");
                    damaged();
                    continue;
                }
                // The tile carries its own indices; one that disagrees with the index would put
                // samples at the wrong time or frequency.
                if (tile->ti() != ti || tile->fi() != fi) {
                    logger_->debug("assemble_plane: MISMATCH! {},{} != {},{}", tile->ti(), ti, tile->fi(), fi);
                    damaged();
                    continue;
                }
                try {
                    // A tile that fails to decode does not end the loop, so the damaged count
                    // covers the whole request.
                    content->set_iq_data(*tile, k);
                    ++written;
                } catch (const std::exception& e) {
                    logger_->error("assemble_plane: tile {} not decoded: {}", key->key_string(), e.what());
                    damaged();
                }
            }
        }
    }
    // All exits below need the content unlocked: the next run locks a held plane again, and
    // set_state, through which a commit goes, takes the content mutex itself.
    plane->unlock_content();
    const auto damaged = static_cast<std::int64_t>(damaged_tiles_.size());
    {
        std::lock_guard lock(counts_mutex_);
        counts_.written = written;
        counts_.missing = missing;
        counts_.damaged = damaged;
    }
    if (missing != 0) {
        logger_->warn("assemble_plane: {} tile(s) of {} missing from the index", missing, bounds.to_string());
    }
    if (damaged != 0) logger_->error("assemble_plane: {} tile(s) of {} damaged", damaged, bounds.to_string());
    // Tested first, because a stop may have cut the loops short and the plane may be only partly
    // filled even without damage.
    if (stop_) {
        held_plane_ = plane;
        fail_assembly("Stopped");
        return;
    }
    if (written == 0) {
        held_plane_ = plane;
        fail_assembly("No IQ tile written");
        return;
    }
    if (damaged != 0) {
        // A plane with gaps where the index has tiles is never extracted from; a later
        // request reads them again.
        held_plane_ = plane;
        fail_assembly("Damaged IQ tiles in the requested bounds");
        return;
    }
    // The commit precedes kDone, so whoever sees kDone can already fetch the new plane.
    plane_buffer_->commit_in_progress_plane();
    state_ = kDone;
    plane_ready_cv_.notify_all();
    request_cv_.notify_all();
}

// Estimates in GB what extracting the raw data of these bounds takes, from the tile count and the
// length of the audio. It counts tiles on the grids known so far.
double IQAssembler::get_memory_required(const PortalBounds& b) const {
    logger_->debug("get_memory_required {}", b.to_string());
    // Written as negated comparisons so that NaN limits, like empty or reversed ones, also give 0.
    if (!(b.time_max > b.time_min) || !(b.freq_max > b.freq_min)) return 0.0;
    const TMCMetadata& r = record();
    const auto& audible = config_->client.portal.audible_range;
    RawDataMemory run;
    run.tiles = iq_region_tile_count(regions_for(b));
    run.tile_width = r.tileSize.width;
    run.tile_height = r.tileSize.height;
    run.audible_span_hz = static_cast<double>(audible.max - audible.min);
    // The band is measured in audible spans: 10 s of 100 kHz with a 10 kHz span make 10 * 100000 /
    // 10000 = 100 s of audio.
    run.audio_seconds = (b.time_max - b.time_min) * (b.freq_max - b.freq_min) / run.audible_span_hz;
    const double factor_gb = tile_factor_memory_gb(run);
    const double held_gb = held_samples_memory_gb(run);
    const double required = raw_data_memory_gb(run);
    logger_->debug("num_tiles = {}, tile factor estimate = {} GB, samples held = {} GB", run.tiles, factor_gb, held_gb);
    return required;
}

bool IQAssembler::enough_memory(const PortalBounds& b) const {
    const double required = get_memory_required(b);
    const double available = available_memory_gb();
    logger_->debug("enough_memory: Required: {} GB, Available: {} GB", required, available);
    // Strict: a need equal to the available memory is refused.
    return required < available;
}

// Uses the same audio length as get_memory_required: 60 s of 50 kHz with a 10 kHz span last 300 s.
// A length equal to kAudioLimitSeconds is already too long.
bool IQAssembler::short_enough(const PortalBounds& b) const {
    const auto& audible = config_->client.portal.audible_range;
    const double duration = (b.time_max - b.time_min) * (b.freq_max - b.freq_min) /
                            (static_cast<double>(audible.max) - static_cast<double>(audible.min));
    logger_->debug("short_enough: Duration: {}, Limit: {}", duration, kAudioLimitSeconds);
    return duration < kAudioLimitSeconds;
}

}  // namespace telmora
