#pragma once
// Turns a requested region of a collection into an IQ plane: a worker thread
// ("IQAssembly") works out which IQ tiles the region touches, fetches them through the
// backend client, decodes them into the in-progress half of its plane buffer and commits
// it. The extraction then cuts the region's samples out of the committed plane on the
// caller's thread.
//
// Order of use: construct; request_assemble_bounds; poll state until it leaves 1; on 2
// call extract_iq; at the end request_stop, then join.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "client/backends/base_backend_client.h"
#include "client/frontend/iq_proc_sinks/extracted_iq.h"
#include "client/portal/iq_plane_buffer.h"
#include "client/portal/iq_region.h"
#include "client/portal/iq_regions.h"
#include "common/config_struct.h"
#include "common/portal_bounds.h"

namespace telmora {

class IQAssembler {
public:
    enum State : std::int32_t { kIdle = 0, kAssembling = 1, kDone = 2, kFailed = 3 };
    enum ExtractionState : std::int32_t { kExtractionNone = 0, kExtractionDone = 2, kExtractionFailed = 3 };

    // Throws std::out_of_range when the collection (or its IQ index) is not loaded.
    IQAssembler(std::shared_ptr<BaseBackendClient> backend_client, const std::string& collection_id,
                const std::string& name);
    ~IQAssembler();
    IQAssembler(const IQAssembler&) = delete;
    IQAssembler& operator=(const IQAssembler&) = delete;

    // Hands the bounds to the worker (replacing one it has not taken yet); returns them.
    PortalBounds request_assemble_bounds(const PortalBounds& bounds);
    std::int32_t state() const { return state_.load(); }
    // The worker waits for the extraction to take the newest plane and so free the other.
    bool waiting_for_free_plane() const { return plane_buffer_->producer_waiting(); }
    void request_stop();
    void join();

    // Estimated memory of assembling and extracting the bounds and of the audio made of
    // them, in GB (see raw_data_memory.h).
    double get_memory_required(const PortalBounds& bounds) const;
    bool enough_memory(const PortalBounds& bounds) const;
    // Whether the region, played with its band stretched onto the audible range, lasts under 60 s.
    bool short_enough(const PortalBounds& bounds) const;

    // Cuts the bounds out of the committed plane as two channels of baseband samples at
    // a rate of the bounds' bandwidth; `ready` tells whether it succeeded.
    void extract_iq(const PortalBounds& bounds, ExtractedIQ& out, std::int64_t timeout_ms);
    // The same with the output rate multiplied by `scale` and every region shifted by
    // `shift` Hz; leaves `ready` to extract_iq.
    void extract_generic(const PortalBounds& bounds, ExtractedIQ& out, double shift, double scale,
                         std::int64_t timeout_ms);
    std::int32_t extraction_state() const { return extraction_state_.load(); }
    // The share (0 to 1) of the last extracted bounds that no assembled tile covered.
    double extraction_uncovered_share() const { return extraction_uncovered_share_.load(); }

    // The regions the bounds touch, with the time origins known so far.
    std::vector<IQRegion> regions_for(const PortalBounds& bounds) const;

    // Outcome of the last assembly, for the caller's report.
    struct AssemblyCounts {
        std::int64_t regions = 0;
        std::int64_t written = 0;
        std::int64_t missing = 0;  // tiles of the regions the index lacks
        // Indexed tiles the regions need (also for their time origin) whose bytes could not
        // be read, failed their digest or did not decode as the tile indexed; any of them
        // fails the assembly, so that no extraction carries silence for them.
        std::int64_t damaged = 0;
    };
    AssemblyCounts last_assembly() const;

    // How far the current (or last) assembly has come: tiles of its regions looked at
    // (read, missing or damaged) of all of them; 0 of 0 before the first.
    struct Progress {
        std::int64_t done = 0;
        std::int64_t total = 0;
    };
    Progress progress() const { return {tiles_done_.load(), tiles_total_.load()}; }

    static constexpr double kAudioLimitSeconds = 60.0;

private:
    void assemble_plane_worker();
    bool wait_for_request();
    void assemble_plane();
    // Ends an assembly as failed: state 3, the bounds forgotten, waiters woken.
    void fail_assembly(const char* why);
    // Finds the tiles of each channel the bounds touch and reads their time origin from
    // the first of them (worker thread).
    void learn_tile_grids(const PortalBounds& bounds);
    IQTileGrid learn_tile_grid(std::size_t fes, std::size_t ci);
    bool has_tiles(std::size_t fes, std::size_t ci) const;
    IQTileGrid tile_grid(std::size_t fes, std::size_t ci) const;
    void finish_extraction(std::int32_t state);
    const TMCMetadata& record() const { return *collection_->metadata; }

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_client_;
    std::shared_ptr<TelCollection> collection_;
    std::shared_ptr<IQMetadatumSet> iq_index_;
    std::shared_ptr<IQPlaneBuffer> plane_buffer_;
    std::shared_ptr<const ConfigStruct> config_;
    std::string collection_id_;

    std::mutex request_mutex_;
    std::condition_variable request_cv_;
    std::atomic<std::int32_t> state_{kIdle};
    std::optional<PortalBounds> pending_;
    PortalBounds current_bounds_;

    std::mutex extraction_mutex_;
    std::condition_variable plane_ready_cv_;

    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::vector<std::uint8_t> tile_bytes_;
    // An in-progress plane that received no tile; the next assembly fills it (worker only).
    std::shared_ptr<IQPlane> held_plane_;
    // The damaged tiles met by the current assembly, each counted once (worker only).
    std::set<const IQMetadatum*> damaged_tiles_;

    mutable std::mutex grids_mutex_;
    std::map<std::pair<std::size_t, std::size_t>, IQTileGrid> tile_grids_;

    mutable std::mutex counts_mutex_;
    AssemblyCounts counts_;
    std::atomic<std::int64_t> tiles_done_{0};
    std::atomic<std::int64_t> tiles_total_{0};

    std::mutex extraction_state_mutex_;
    std::condition_variable extraction_cv_;
    std::atomic<std::int32_t> extraction_state_{kExtractionNone};
    std::atomic<double> extraction_uncovered_share_{0.0};
};

}  // namespace telmora
