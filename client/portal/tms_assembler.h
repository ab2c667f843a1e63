#pragma once
// Turns requests to show a region of a collection into pixels. A worker thread
// ("TMSAssembly") picks a zoom level per axis from the display size, fetches the
// covering spectrogram tiles through the backend client, decodes them into the
// in-progress half of its plane buffer and commits it; consumers then warp the
// newest plane into a DisplayArea.
//
// Lock order: ready mutex, then the request or display mutex, then the plane
// buffer's locks. The worker fetches tiles holding none of the assembler's mutexes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "client/backends/base_backend_client.h"
#include "client/portal/display_area.h"
#include "client/portal/plane_buffer.h"
#include "client/portal/tile_index_range.h"
#include "common/config_struct.h"
#include "common/portal_bounds.h"

namespace telmora {

class TMSAssembler {
public:
    // Throws std::out_of_range when the collection is not loaded in the client, and
    // std::runtime_error "invalid collection record: ..." for a record whose tile
    // geometry cannot be assembled.
    TMSAssembler(std::shared_ptr<BaseBackendClient> backend_client, const std::string& collection_id,
                 cv::Size display_size, const std::string& name);
    // Owners call request_stop first; the destructor stops and joins the worker.
    ~TMSAssembler();
    TMSAssembler(const TMSAssembler&) = delete;
    TMSAssembler& operator=(const TMSAssembler&) = delete;

    // Fits the request into the collection, hands it to the worker and returns it.
    PortalBounds request_portal_bounds(const PortalBounds& requested);

    // Warps the newest plane into `area` for the view bounds; has_data tells whether it drew.
    void request_display_area(const PortalBounds& view, const std::shared_ptr<DisplayArea>& area);

    // Waits (re-requesting the bounds) until a plane covers them, then draws it. Gives
    // up after 30 s or on a stop request, returning false.
    bool extract_when_available(const PortalBounds& view, const std::shared_ptr<DisplayArea>& area);

    void set_display_size(int width, int height);
    // A new plane or display size waits to be drawn.
    bool is_dirty() const { return dirty_.load(); }
    void reload_config();
    // The direction the assembler warps planes in (from the configuration).
    std::int32_t time_direction() const;
    void request_stop();
    void join();

    // Indexed tiles of the last assembly whose bytes could not be used (unreadable,
    // failing their check, not a tile, or not the tile the index names).
    std::int64_t tiles_unavailable() const { return tiles_unavailable_.load(); }
    // Tiles decoded into the plane of the last assembly.
    std::int64_t tiles_used() const { return tiles_used_.load(); }
    // Tiles decoded over every assembly so far: one served by the newest plane adds none.
    std::int64_t tiles_decoded_total() const { return tiles_decoded_total_.load(); }
    // Why the last assembly drew nothing (its view spans more tiles of the coarsest levels
    // the collection has than the display's pixels bound a plane to); empty when it drew.
    std::string assembly_refusal() const;
    // Time and frequency zoom levels of the last assembly.
    int time_zoom() const { return time_zoom_.load(); }
    int freq_zoom() const { return freq_zoom_.load(); }
    // Assemblies finished so far: each commits a plane, or finds that the newest plane
    // already holds every tile of its request.
    std::int64_t assemblies() const { return assemblies_.load(); }
    // The worker waits for the consumer to take the newest plane and so free the other.
    bool waiting_for_free_plane() const { return plane_buffer_->producer_waiting(); }

    double collection_time_min() const { return record().bounds.time.min; }
    double collection_time_max() const { return record().bounds.time.max; }
    double collection_freq_min() const { return record().bounds.freq.min; }
    double collection_freq_max() const { return record().bounds.freq.max; }
    double collection_power_min() const { return record().bounds.power.min; }
    double collection_power_max() const { return record().bounds.power.max; }
    double freq_span_min() const { return record().uiFreqSpanHz.min; }
    double freq_span_max() const { return record().uiFreqSpanHz.max; }
    double time_span_min() const { return record().uiTimeSpanSec.min; }
    double time_span_max() const { return record().uiTimeSpanSec.max; }

    // Attempts after an assembly with unavailable tiles, and the pause before each.
    static constexpr int kRetries = 3;
    static constexpr std::chrono::milliseconds kRetryPause{1000};

private:
    const TMCMetadata& record() const { return *collection_->metadata; }
    void assemble_plane_worker();
    bool wait_for_request();
    void assemble_plane();
    // Commits an empty plane in place of one the bound refused, and says why.
    void refuse_plane(const TileIndexRange& range, const std::string& reason);
    // Fetches and decodes one tile into the content; false when it was unavailable.
    bool add_tile(PlaneContent& content, std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz);
    void calc_warp_matrix(const PortalBounds& view, const PlaneContent& content);
    void apply_warp(PlaneContent& content, DisplayArea& area);
    // Dilates, on the worker, the part of a new plane that a view of `view` samples.
    void dilate_for_view(const PortalBounds& view, PlaneContent& content);
    // Draws the locked content into the area under the display mutex; false on failure.
    bool draw(const PortalBounds& view, PlaneContent& content, DisplayArea& area, const char* caller);
    void signal_ready();
    // Counts an assembly done (or refused), marks the display dirty and wakes its waiters.
    void announce_assembly();
    // A request that failed as a whole is not tried again until a new one comes.
    void stop_retries();

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_client_;
    std::shared_ptr<TelCollection> collection_;
    std::shared_ptr<TelMetadatumSet> tile_index_;
    std::shared_ptr<PlaneBuffer> plane_buffer_;
    std::shared_ptr<const ConfigStruct> config_;
    std::string collection_id_;

    mutable std::mutex request_mutex_;
    std::condition_variable request_cv_;
    PortalBounds requested_bounds_;
    PortalBounds current_bounds_;
    int retries_left_ = 0;
    std::string refusal_;  // guarded by request_mutex_
    std::chrono::steady_clock::time_point next_retry_;

    mutable std::mutex display_mutex_;
    cv::Size display_size_;
    cv::Mat warp_matrix_;
    cv::Mat dilation_kernel_;
    std::int32_t time_direction_ = 0;

    std::mutex ready_mutex_;
    std::condition_variable ready_cv_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> dirty_{false};
    std::atomic<std::int64_t> tiles_unavailable_{0};
    std::atomic<std::int64_t> tiles_used_{0};
    std::atomic<int> time_zoom_{0};
    std::atomic<int> freq_zoom_{0};
    std::atomic<std::int64_t> assemblies_{0};
    std::atomic<std::int64_t> tiles_decoded_total_{0};
    std::int64_t tiles_decoded_ = 0;  // worker only
    // The tiles of the newest committed plane, when it holds every one of them (worker only).
    std::optional<TileIndexRange> whole_plane_range_;
    std::vector<std::uint8_t> tile_bytes_;
    std::thread worker_;
};

}  // namespace telmora
