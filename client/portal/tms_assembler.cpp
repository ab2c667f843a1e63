/*
 * Turns a requested view into a plane of decoded tiles on a worker thread and warps the newest
 * finished plane into a display area on the caller's thread. A request is left under the request
 * mutex; the worker copies it, picks zoom levels and a tile range, fills and dilates a plane,
 * commits it and wakes the waiters. Display size and time direction are shared under the display
 * mutex. Tiles that could not be obtained are tried again a limited number of times. The worker
 * must be stopped and joined before the plane buffer and the backend client are released.
 */
#include "client/portal/tms_assembler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "client/portal/affine_warp.h"
#include "client/portal/collection_record_check.h"
#include "client/portal/nearest_warp.h"
#include "client/portal/plane_dilation.h"
#include "client/portal/view_fitting.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/storage/spectrogram_tile_table.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

// Bounds the worker's sleep, so that a retry falling due is noticed even when no new request wakes
// it.
constexpr auto kRequestWait = 100ms;
constexpr auto kExtractWait = 100ms;
// The whole time extract_when_available may spend on getting a fitting plane; kExtractWait is one
// pause within it.
constexpr auto kExtractLimit = 30s;

// Rounds down, also below zero: with a span of 10, the value 25 gives 2 and -5 gives -1. A value
// exactly on a border belongs to the tile that starts there, so 20 gives 2.
std::int64_t tile_index(double value, double tile_span) { return static_cast<std::int64_t>(std::floor(value / tile_span)); }

// Why a plane of `range` is not assembled for a display of these pixels; empty when it is.
std::string plane_bound_refusal(const TileIndexRange& range, int time_pixels, int freq_pixels, const TMCMetadata& rec) {
    // Both ends of the range are included: indexes 4 to 6 are three tiles.
    const std::int64_t time_tiles = range.time_to - range.time_from + 1;
    const std::int64_t freq_tiles = range.freq_to - range.freq_from + 1;
    const std::int64_t limit = max_plane_tiles(time_pixels, rec.tileSize.height, freq_pixels, rec.tileSize.width);
    // Compared axis by axis first: the product of two huge spans could overflow.
    if (time_tiles <= limit && freq_tiles <= limit && time_tiles * freq_tiles <= limit) return {};
    return fmt::format(
        "the view spans {} x {} tiles (time x frequency) at the coarsest zoom levels the collection has ({}, {}); "
        "a display of {} x {} pixels takes at most {} tiles: the collection's record does not match its tiles",
        time_tiles, freq_tiles, range.time_zoom, range.freq_zoom, time_pixels, freq_pixels, limit);
}

}  // namespace

TMSAssembler::TMSAssembler(std::shared_ptr<BaseBackendClient> backend_client, const std::string& collection_id,
                           cv::Size display_size, const std::string& name)
    : logger_(get_child_logger("TMSAssembler", name)),
      backend_client_(std::move(backend_client)),
      collection_(backend_client_->get_loaded_collection(collection_id)),
      tile_index_(backend_client_->get_metadata(collection_id)),
      config_(Config::config_struct()),
      collection_id_(collection_id),
      display_size_(display_size),
      warp_matrix_(2, 3, CV_64F, cv::Scalar(0)) {
    // Tested before record() is used, as the checks and the plane buffer below rely on the record.
    if (!collection_->metadata || !tile_index_) throw std::runtime_error("invalid collection record: no record or index");
    check_collection_record(record());
    plane_buffer_ = std::make_shared<PlaneBuffer>(record().tileSize, name);
    logger_->debug("constructor");
    logger_->debug("Reloading config");
    time_direction_ = config_->client.portal.time_direction;
    // Started last: the worker uses the members set above, and an exception thrown before this
    // line leaves no running thread behind.
    worker_ = std::thread([this] { assemble_plane_worker(); });
}

// stop_ is raised before the wake-up, so the woken worker sees it and leaves its loops. The plane
// buffer, the collection and the backend client go only after the join, because the worker uses
// them until it ends.
TMSAssembler::~TMSAssembler() {
    logger_->debug("~TMSAssembler");
    stop_ = true;
    // A worker waiting for a free plane would otherwise wait for a consumer that is gone.
    plane_buffer_->abort_in_progress_plane();
    request_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    logger_->debug("~TMSAssembler: Assemble plane thread joined!");
    plane_buffer_.reset();
    logger_->debug("~TMSAssembler: plane_buffer released");
    collection_.reset();
    backend_client_.reset();
    logger_->debug("~TMSAssembler: backend_client released");
}

// Returns at once with the fitted bounds; the plane follows later from the worker. There is a
// single slot for requests, so a newer one replaces one the worker has not taken yet, and views
// skipped during a fast drag are not assembled.
PortalBounds TMSAssembler::request_portal_bounds(const PortalBounds& requested) {
    logger_->debug("request_portal_bounds");
    const PortalBounds adjusted = adjust_bounds(requested, record());
    {
        std::lock_guard lock(request_mutex_);
        requested_bounds_ = adjusted;
        request_cv_.notify_all();
    }
    if (adjusted.same_area(requested)) {
        logger_->debug("request_portal_bounds: Bounds are already adjusted to {}", adjusted.to_string());
    } else {
        logger_->debug("request_portal_bounds: Adjusted bounds to {}", adjusted.to_string());
    }
    return adjusted;
}

void TMSAssembler::assemble_plane_worker() {
    logger_->debug("assemble_plane_worker");
    while (!stop_.load()) {
        if (!wait_for_request()) continue;
        logger_->debug("assemble_plane_worker: Assembling plane for bounds {}", current_bounds_.to_string());
        try {
            assemble_plane();
        } catch (const std::exception& error) {
            // A request that cannot be assembled must not end the service of later ones.
            logger_->error("assemble_plane: {}", error.what());
            // current_bounds_ already equals the failed request, so without retries the worker
            // leaves it alone until other bounds are requested. The signal lets
            // extract_when_available look again without waiting out its pause.
            stop_retries();
            signal_ready();
        } catch (...) {
            logger_->error("assemble_plane: unknown error");
            stop_retries();
            signal_ready();
        }
    }
}

// True when there is work: either a new area, which becomes current_bounds_, or a due retry of the
// present one. False after a stop or a quiet wait, and the worker's loop then simply calls again.
bool TMSAssembler::wait_for_request() {
    std::unique_lock lock(request_mutex_);
    // One deadline for the whole wait: wake-ups that bring no new area do not prolong it.
    const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
    while (requested_bounds_.same_area(current_bounds_) && !stop_.load()) {
        logger_->trace("wait_for_request: Waiting for request");
        if (request_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            logger_->trace("wait_for_request: Timed out waiting for request");
            break;
        }
    }
    if (stop_.load()) return false;
    if (requested_bounds_.same_area(current_bounds_)) {
        // The same area is assembled again only while retries are left and the pause set after the
        // last assembly is over.
        if (retries_left_ > 0 && std::chrono::steady_clock::now() >= next_retry_) {
            --retries_left_;
            logger_->debug("wait_for_request: Retrying unavailable tiles, {} retries left", retries_left_);
            return true;
        }
        logger_->trace("wait_for_request: No new request");
        return false;
    }
    // Copied under the lock; afterwards only the worker uses current_bounds_, so the assembly can
    // read it while new requests come in. A new area starts with the full number of retries.
    current_bounds_ = requested_bounds_;
    retries_left_ = kRetries;
    return true;
}

// Runs on the worker. It chooses the tile range under the display mutex, then leaves by one of
// three ways: the range is refused, the newest plane already holds it, or a new plane is filled
// and committed. Fetching and decoding happen without the display mutex, so drawing goes on
// meanwhile.
void TMSAssembler::assemble_plane() {
    logger_->debug("assemble_plane");
    const TMCMetadata& rec = record();
    const PortalBounds adjusted = adjust_bounds(current_bounds_, rec);
    if (adjusted != current_bounds_) logger_->warn("assemble_plane: Adjusted bounds to {}", adjusted.to_string());

    TileIndexRange range;
    cv::Size display_size;
    std::string refusal;
    {
        std::lock_guard lock(display_mutex_);
        display_size = display_size_;
        // Time runs along the display's height when the direction is vertical, else along its
        // width. A display of 1200 x 800 therefore has 800 time pixels when vertical and 1200 when
        // not.
        const bool vertical = TimeDirection::is_vertical(time_direction_);
        const int time_pixels = vertical ? display_size_.height : display_size_.width;
        const int freq_pixels = vertical ? display_size_.width : display_size_.height;
        const int tz = choose_zoom(adjusted.time_min, adjusted.time_max, rec.gridSec, time_pixels, rec.tileSize.height,
                                   0, rec.maxTimeZoom);
        const int fz = choose_zoom(adjusted.freq_min, adjusted.freq_max, rec.gridHz, freq_pixels, rec.tileSize.width, 0,
                                   rec.maxFreqZoom);
        // The span of one tile at the chosen zoom is the grid times two to the zoom: 0.5 s at zoom
        // 3 is 4 s. A view from 9 s to 17 s then takes tiles 2 to 4, which cover 8 s to 20 s.
        const double time_span = std::ldexp(rec.gridSec, tz);
        const double freq_span = std::ldexp(rec.gridHz, fz);
        range = TileIndexRange{tile_index(adjusted.time_min, time_span), tile_index(adjusted.time_max, time_span),
                               tile_index(adjusted.freq_min, freq_span), tile_index(adjusted.freq_max, freq_span),
                               static_cast<std::uint8_t>(tz), static_cast<std::uint8_t>(fz)};
        refusal = plane_bound_refusal(range, time_pixels, freq_pixels, rec);
    }
    logger_->debug("Bounds = {}. Display={}x{}. Tile={}x{}. Grid={} Hz x {} Sec. Max Zoom={} F x {} T",
                   adjusted.to_string(), display_size.width, display_size.height, rec.tileSize.width,
                   rec.tileSize.height, rec.gridHz, rec.gridSec, rec.maxFreqZoom, rec.maxTimeZoom);
    logger_->debug("Slice = {}", range.to_string());
    {
        // Stored also when empty, so that a request that can be assembled clears the reason left
        // by an earlier one.
        std::lock_guard lock(request_mutex_);
        refusal_ = refusal;
    }
    if (!refusal.empty()) {
        refuse_plane(range, refusal);
        return;
    }

    if (whole_plane_range_ == range) {
        // A pan within the same tiles: the newest plane already holds them all.
        logger_->debug("assemble_plane: The newest plane already holds {}", range.to_string());
        stop_retries();
        announce_assembly();
        return;
    }
    // Forgotten before a plane is touched: if the assembly fails on the way, a later request for
    // the same range must not be answered by the shortcut above.
    whole_plane_range_.reset();
    std::shared_ptr<Plane> plane = plane_buffer_->get_in_progress_plane();
    if (!plane) {
        logger_->warn("assemble_plane: Unable to get in progress buffer");
        // Nothing was written, so the waiters are woken without announce_assembly, which would
        // count an assembly and mark the picture as out of date.
        signal_ready();
        return;
    }
    PlaneContent* content = plane->lock_and_get_mutable_content();
    if (content == nullptr) throw std::runtime_error("assemble_plane: Unable to lock_and_get_mutable_content");

    std::int64_t unavailable = 0;
    bool whole = false;
    tiles_decoded_ = 0;
    try {
        content->set_slice(range);
        for (std::int64_t ti = range.time_from; ti <= range.time_to && !stop_.load(); ++ti) {
            for (std::int64_t fi = range.freq_from; fi <= range.freq_to && !stop_.load(); ++fi) {
                const std::int64_t decoded = tiles_decoded_;
                if (!add_tile(*content, ti, fi, range.time_zoom, range.freq_zoom)) ++unavailable;
                // An unchanged count means that nothing was decoded, either because the index has
                // no such tile (add_tile returns true) or because it could not be obtained
                // (false). In both cases the tile's place is cleared instead of keeping what the
                // buffer held.
                if (tiles_decoded_ == decoded) content->clear_tile(ti, fi);
            }
        }
        logger_->debug("assemble_plane: Assembled plane for bounds {}", adjusted.to_string());
        // Dilated here rather than in the first frame that shows the plane.
        if (!stop_.load()) dilate_for_view(adjusted, *content);
        // Stays false after a stop or an exception, which keeps a partly filled plane from being
        // taken for a complete one.
        whole = !stop_.load();
    } catch (const std::exception& error) {
        logger_->error("assemble_plane: {}", error.what());
    }
    // Reached after an exception or a stop too, so the plane locked above is handed back in each
    // of these cases.
    plane_buffer_->commit_in_progress_plane(PlaneState::COMPLETE);
    // Tiles absent from the index do not count as unavailable, so a plane with such gaps is still
    // whole. After a failed fetch the range stays unset, and a retry assembles the complete range
    // again.
    if (whole && unavailable == 0) whole_plane_range_ = range;
    tiles_unavailable_ = unavailable;
    tiles_used_ = tiles_decoded_;
    tiles_decoded_total_ += tiles_decoded_;
    time_zoom_ = range.time_zoom;
    freq_zoom_ = range.freq_zoom;
    if (unavailable > 0) logger_->warn("{} tiles unavailable", unavailable);
    {
        std::lock_guard lock(request_mutex_);
        if (unavailable == 0) retries_left_ = 0;
        // Counted from the end of the assembly, so a slow one is not followed by a retry at once.
        next_retry_ = std::chrono::steady_clock::now() + kRetryPause;
    }
    announce_assembly();
    logger_->debug("assemble_plane: done");
}

// Commits a plane without pixels for a range that is too large. Retries are stopped because the
// same bounds would give the same range again, and the assembly is still announced so that waiting
// callers learn of the outcome.
void TMSAssembler::refuse_plane(const TileIndexRange& range, const std::string& reason) {
    logger_->error("assemble_plane: {}", reason);
    whole_plane_range_.reset();
    // An empty plane takes the place of the newest, so no older plane is drawn for this view.
    if (std::shared_ptr<Plane> plane = plane_buffer_->get_in_progress_plane()) {
        if (PlaneContent* content = plane->lock_and_get_mutable_content()) {
            // The range is set although there are no pixels: extract_when_available then accepts
            // the plane as the answer to its view and returns false from draw, instead of
            // requesting the same bounds until its time limit.
            content->range = range;
            content->spectrum.release();
            content->dilated_spectrum.release();
            content->mask.release();
            ++content->revision;
        }
        plane_buffer_->commit_in_progress_plane(PlaneState::COMPLETE);
    }
    tiles_unavailable_ = 0;
    tiles_used_ = 0;
    time_zoom_ = range.time_zoom;
    freq_zoom_ = range.freq_zoom;
    stop_retries();
    announce_assembly();
}

// False means that a tile listed in the index could not be obtained or used, which makes it a
// candidate for a retry. True means decoded or not listed at all; the caller tells these two apart
// by tiles_decoded_, which is raised only after the data has been set.
bool TMSAssembler::add_tile(PlaneContent& content, std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz) {
    const auto key = std::make_shared<TelMetadatum>(ti, fi, tz, fz);
    const auto found = tile_index_->find(key);
    if (found == tile_index_->end()) {
        logger_->debug("Could not find metadatum for index {}", key->key_string());
        return true;
    }
    const std::shared_ptr<TelMetadatum>& entry = *found;
    logger_->trace("Found metadatum for index {}", entry->to_string());
    // The buffer is shared by all tiles; emptied here, it cannot pass off the previous tile's
    // bytes as this one's when the backend delivers nothing.
    tile_bytes_.clear();
    try {
        backend_client_->get_tms(collection_id_, entry, tile_bytes_);
    } catch (const std::exception& error) {
        logger_->warn("Unable to obtain data for tile {}: {}", entry->key_string(), error.what());
        return false;
    }
    if (tile_bytes_.empty()) {
        logger_->debug("Unable to obtain data for tile {}", entry->key_string());
        return false;
    }
    const fb::SpectrogramTile* tile = verified_spectrogram_tile(tile_bytes_.data(), tile_bytes_.size());
    if (tile == nullptr) {
        logger_->debug("Unable to parse TMS data for tile {}", entry->key_string());
        return false;
    }
    const std::string key_text = entry->key_string();
    std::string mismatch;
    // set_tms_data is given no position besides the tile itself, so a tile carrying other indexes
    // than those asked for is rejected before it reaches the plane. Only the first difference
    // found is reported.
    if (tile->ti() != ti) {
        mismatch = fmt::format("tile {}: TMS data has unexpected time index {} vs {}", key_text, tile->ti(), ti);
    } else if (tile->fi() != fi) {
        mismatch = fmt::format("tile {}: TMS data has unexpected freq index {} vs {}", key_text, tile->fi(), fi);
    } else if (tile->tz() != tz) {
        mismatch = fmt::format("tile {}: TMS data has unexpected time zoom {} vs {}", key_text, tile->tz(), tz);
    } else if (tile->fz() != fz) {
        mismatch = fmt::format("tile {}: TMS data has unexpected freq zoom {} vs {}", key_text, tile->fz(), fz);
    }
    if (!mismatch.empty()) {
        logger_->error("assemble_plane: {}", mismatch);
        return false;
    }
    try {
        content.set_tms_data(*tile);
    } catch (const std::exception& error) {
        logger_->error("assemble_plane: tile {}: {}", key_text, error.what());
        return false;
    }
    ++tiles_decoded_;
    return true;
}

// Locks the request mutex, so it must not be called with that mutex held.
void TMSAssembler::stop_retries() {
    std::lock_guard lock(request_mutex_);
    retries_left_ = 0;
}

// The counter and the dirty flag are set before the signal, so a woken thread already sees them.
void TMSAssembler::announce_assembly() {
    ++assemblies_;
    dirty_ = true;
    signal_ready();
    request_cv_.notify_all();
}

// extract_when_available holds the ready mutex from its look at the active plane until it waits;
// taking the mutex here keeps a signal from falling between the two. It also takes the request
// mutex inside the ready mutex, so signal_ready must not be called with the request mutex held.
void TMSAssembler::signal_ready() {
    std::lock_guard lock(ready_mutex_);
    ready_cv_.notify_all();
}

// Maps the span the plane's tiles cover, not the bounds once requested, onto the view: tiles 2 to
// 4 of 4 s each cover 8 s to 20 s, in which a view from 9 s to 17 s lies. Leaves the matrix and
// the dilation kernel in members for apply_warp; the caller holds the display mutex.
void TMSAssembler::calc_warp_matrix(const PortalBounds& view, const PlaneContent& content) {
    logger_->trace("calc_warp_matrix: bounds = dict(freq=dict(min={}, max={}), time=dict(min={}, max={}))",
                   view.freq_min, view.freq_max, view.time_min, view.time_max);
    const TileIndexRange& range = content.range;
    const Range slice_time{range.time_min(record().gridSec), range.time_max(record().gridSec)};
    const Range slice_freq{range.freq_min(record().gridHz), range.freq_max(record().gridHz)};
    logger_->trace("calc_warp_matrix: slice = dict(freq=dict(min={}, max={}), time=dict(min={}, max={}))",
                   slice_freq.min, slice_freq.max, slice_time.min, slice_time.max);
    logger_->trace("calc_warp_matrix: spec_size = dict(width={}, height={})", display_size_.width, display_size_.height);
    logger_->trace("calc_warp_matrix: content_size = dict(width={}, height={})", content.spectrum.cols,
                   content.spectrum.rows);
    calc_affine_warp(slice_time, slice_freq, content.spectrum.size(), Range{view.time_min, view.time_max},
                     Range{view.freq_min, view.freq_max}, display_size_, time_direction_, dilation_kernel_, warp_matrix_);
}

// Needs the matrix and kernel of a calc_warp_matrix call for the same view and plane, under the
// same hold of the display mutex.
void TMSAssembler::apply_warp(PlaneContent& content, DisplayArea& area) {
    // Only the part of the plane the warp samples is dilated, and only what is not
    // dilated yet: the worker dilates what its bounds show, a pan adds the strips it uncovers.
    const cv::Mat* source = &content.spectrum;
    // A kernel of at most one cell would change nothing, so the plain spectrum is sampled then.
    if (dilation_kernel_.total() > 1) {
        // Widens the sampled part by the kernel's longer side and two cells more, 7 cells for a 5
        // x 3 kernel, so that cells at the rim are dilated with their neighbours.
        const int margin = std::max(dilation_kernel_.rows, dilation_kernel_.cols) + 2;
        dilate_plane_part(content, dilation_kernel_,
                          sampled_part(warp_matrix_, display_size_, content.spectrum.size(), margin));
        source = &content.dilated_spectrum;
    }
    warp_nearest(*source, area.spectrum, warp_matrix_, display_size_);
    // The mask is warped undilated but by the same matrix, which keeps it aligned with the
    // spectrum pixel by pixel.
    warp_nearest(content.mask, area.mask, warp_matrix_, display_size_);
}

// Does ahead, on the worker, the dilation that apply_warp would need for this view. Kernel and
// matrix are local because the members belong to the drawing side. Size and direction are copied
// under the lock, which is then released, so the dilation does not hold up a frame; if they change
// meanwhile, apply_warp dilates what is still needed.
void TMSAssembler::dilate_for_view(const PortalBounds& view, PlaneContent& content) {
    cv::Size display;
    std::int32_t direction = 0;
    {
        std::lock_guard lock(display_mutex_);
        display = display_size_;
        direction = time_direction_;
    }
    if (display.width <= 0 || display.height <= 0 || content.spectrum.empty()) return;
    const TileIndexRange& range = content.range;
    cv::Mat kernel;
    cv::Mat transform;
    calc_affine_warp(Range{range.time_min(record().gridSec), range.time_max(record().gridSec)},
                     Range{range.freq_min(record().gridHz), range.freq_max(record().gridHz)},
                     content.spectrum.size(), Range{view.time_min, view.time_max},
                     Range{view.freq_min, view.freq_max}, display, direction, kernel, transform);
    if (kernel.total() <= 1) return;
    const int margin = std::max(kernel.rows, kernel.cols) + 2;
    dilate_plane_part(content, kernel, sampled_part(transform, display, content.spectrum.size(), margin));
}

// The caller keeps the plane's content locked for the whole call and must not hold the display
// mutex, which is taken here so that size, direction, matrix and kernel belong together. A
// std::exception becomes false, so callers get to unlock the plane.
bool TMSAssembler::draw(const PortalBounds& view, PlaneContent& content, DisplayArea& area, const char* caller) {
    std::lock_guard lock(display_mutex_);
    if (display_size_.width <= 0 || display_size_.height <= 0) {
        logger_->warn("{}: Display size is not set", caller);
        return false;
    }
    if (content.spectrum.empty()) {
        logger_->debug("{}: The plane holds nothing to draw", caller);
        return false;
    }
    try {
        calc_warp_matrix(view, content);
        apply_warp(content, area);
        // Cleared only after a complete warp; a failed draw leaves the picture marked as out of
        // date.
        dirty_ = false;
        return true;
    } catch (const std::exception& error) {
        logger_->error("{}: Unable to apply warp matrix: {}", caller, error.what());
        return false;
    }
}

// The variant for frames: it does not wait for a fitting plane but warps the active one, even if
// that was assembled for other bounds. has_data turns true, and the area's bounds change, only
// when something was drawn.
void TMSAssembler::request_display_area(const PortalBounds& view, const std::shared_ptr<DisplayArea>& area) {
    area->has_data = false;
    {
        std::lock_guard lock(display_mutex_);
        if (display_size_.width <= 0 || display_size_.height <= 0) {
            logger_->warn("request_display_area: Display size is not set");
            return;
        }
        // The block ends before draw is called, because draw takes the display mutex itself.
        area->clear_image(display_size_);
    }
    std::shared_ptr<Plane> plane = plane_buffer_->get_active_plane();
    if (!plane) {
        logger_->debug("request_display_area: Unable to get active plane");
        return;
    }
    PlaneContent* content = plane->lock_and_get_immutable_content();
    if (content == nullptr) {
        logger_->warn("request_display_area: Unable to lock plane buffer");
        return;
    }
    const bool drawn = draw(view, *content, *area, "request_display_area");
    plane->unlock_content();
    if (drawn) {
        area->has_data = true;
        area->bounds = view;
    }
}

// The waiting variant: returns true only with a picture drawn from a plane that covers the whole
// view. It gives up on a stop or at the time limit, and it returns false when the covering plane
// has no pixels.
bool TMSAssembler::extract_when_available(const PortalBounds& view, const std::shared_ptr<DisplayArea>& area) {
    area->has_data = false;
    {
        std::lock_guard lock(display_mutex_);
        if (display_size_.width <= 0 || display_size_.height <= 0) {
            logger_->warn("extract_when_available: spectrum size is not set");
            return false;
        }
        area->clear_image(display_size_);
    }
    // Held while the active plane is examined and released only inside wait_for, so a plane
    // announced in between still wakes this thread.
    std::unique_lock ready_lock(ready_mutex_);
    const auto give_up = std::chrono::steady_clock::now() + kExtractLimit;
    std::shared_ptr<Plane> plane;
    PlaneContent* content = nullptr;
    while (content == nullptr) {
        if (stop_.load() || std::chrono::steady_clock::now() >= give_up) {
            logger_->warn("extract_when_available: no plane for {} became available", view.to_string());
            return false;
        }
        plane = plane_buffer_->get_active_plane();
        if (!plane) {
            logger_->debug("extract_when_available: Unable to get active plane");
        } else if (PlaneContent* candidate = plane->lock_and_get_immutable_content(); candidate == nullptr) {
            logger_->warn("extract_when_available: Unable to lock buffer");
        } else if (candidate->range.contains(view, record().gridSec, record().gridHz)) {
            content = candidate;
            break;
        } else {
            logger_->warn("extract_when_available: buffer is not for requested bounds. Re-requesting.");
            // Unlocked before the new request, so that this reader does not keep a plane it has no
            // use for while the worker assembles the next.
            plane->unlock_content();
            request_portal_bounds(view);
        }
        // The time limit on this pause makes the loop look at stop_ and the deadline again even
        // when no signal comes.
        ready_cv_.wait_for(ready_lock, kExtractWait);
    }
    const bool drawn = draw(view, *content, *area, "extract_when_available");
    plane->unlock_content();
    if (drawn) {
        area->has_data = true;
        area->bounds = view;
    }
    return drawn;
}

// An unchanged size returns early and does not mark the picture as out of date. A new size does
// not wake the worker; zoom levels are chosen for it at the next assembly.
void TMSAssembler::set_display_size(int width, int height) {
    std::lock_guard lock(display_mutex_);
    if (display_size_ == cv::Size(width, height)) return;
    display_size_ = cv::Size(width, height);
    dirty_ = true;
}

void TMSAssembler::reload_config() {
    logger_->debug("Reloading config");
    // Fetched before the display mutex is taken, so a frame being drawn does not wait for the
    // configuration.
    auto config = Config::config_struct();
    std::lock_guard lock(display_mutex_);
    config_ = std::move(config);
    time_direction_ = config_->client.portal.time_direction;
}

// Returns a copy, since the worker replaces the text with each assembly.
std::string TMSAssembler::assembly_refusal() const {
    std::lock_guard lock(request_mutex_);
    return refusal_;
}

std::int32_t TMSAssembler::time_direction() const {
    std::lock_guard lock(display_mutex_);
    return time_direction_;
}

// Only asks the worker to end and does not wait; join does that. Setting stop_ under the request
// mutex means that a worker about to wait either sees the flag or gets the wake-up.
void TMSAssembler::request_stop() {
    logger_->debug("request_stop");
    std::lock_guard lock(request_mutex_);
    stop_ = true;
    plane_buffer_->abort_in_progress_plane();
    request_cv_.notify_all();
}

// Can be called more than once, and before the destructor: a joined thread is no longer joinable,
// so later calls do nothing.
void TMSAssembler::join() {
    logger_->debug("join");
    if (worker_.joinable()) worker_.join();
}

}  // namespace telmora
