#pragma once
// The drift search over a region of a loaded collection: every window and frequency strip
// of the plan is searched on a pool of worker threads, each window's candidates are
// grouped into hits, and the hits drifting at least the smallest drift are returned,
// strongest first. Memory stays within window x strip x workers whatever the collection's
// size: the workers are as many as fit kWorkingBudget, and decoded tiles are kept only
// while neighbouring blocks may read them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/backends/base_backend_client.h"
#include "client/signal_search/hit.h"
#include "client/signal_search/path_candidate.h"
#include "client/signal_search/search_plan.h"

namespace telmora {

// Read by other threads while the search runs.
struct SearchProgress {
    std::atomic<std::int64_t> cells_done{0};
    std::atomic<std::int64_t> cells_total{0};
    std::atomic<std::int64_t> windows_done{0};
    std::atomic<std::int64_t> windows_total{0};
};

struct SearchResult {
    std::vector<Hit> hits;  // strongest first
    std::int64_t windows = 0;
    bool cancelled = false;
};

class SignalSearch {
public:
    static constexpr std::int64_t kWorkingBudget = std::int64_t{1} << 30;

    // Plans the search (see SearchPlan for what it throws); std::out_of_range when the
    // collection is not loaded in the client.
    SignalSearch(std::shared_ptr<BaseBackendClient> backend, const std::string& collection_id,
                 const SearchRegion& region, const SearchSettings& settings);

    const SearchPlan& plan() const { return plan_; }
    // Worker threads the search runs on.
    int workers() const { return workers_; }

    // Searches the whole plan. Throws std::runtime_error naming the tile when a tile of the
    // region cannot be used; a cancelled search returns the hits of its finished windows.
    SearchResult run(SearchProgress& progress, const std::atomic<bool>& cancel);

    // A window's hit from one of its grouped candidates.
    Hit to_hit(const PathCandidate& candidate, const SearchWindow& window) const;

private:
    std::shared_ptr<BaseBackendClient> backend_;
    std::string collection_id_;
    std::shared_ptr<TelCollection> collection_;
    SearchPlan plan_;
    int workers_;
};

}  // namespace telmora
