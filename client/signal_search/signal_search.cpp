/*
 * Runs a planned drift search on several threads and turns the surviving candidates into hits.
 * Each worker takes the next pair of window and strip from an atomic counter and searches it with
 * its own StripSearch, while tiles come from one shared cache. The worker that finishes a window's
 * last strip groups that window's candidates, refines them and converts them with to_hit. One
 * mutex guards the candidates, the counts of strips left, the hits and the first exception;
 * sorting and rethrowing wait until the threads have joined.
 */
#include "client/signal_search/signal_search.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "client/signal_search/hit_grouping.h"
#include "client/signal_search/level0_tile_source.h"
#include "client/signal_search/path_refinement.h"
#include "client/signal_search/strip_search.h"
#include "client/signal_search/tile_cache.h"

namespace telmora {
namespace {

// Takes the smallest of the threads wanted, the tasks and the workers that fit kWorkingBudget, but
// at least one even if a single worker exceeds the budget. With 16 cores, 40 tasks and 80 MiB per
// worker, 12 fit in 1 GiB, so 12 run.
int worker_count(const SearchPlan& plan, const SearchSettings& settings) {
    const std::int64_t tasks = static_cast<std::int64_t>(plan.windows().size() * plan.strips().size());
    // hardware_concurrency returns 0 when the number of cores is unknown.
    std::int64_t wanted = settings.threads > 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::int64_t fit = std::max<std::int64_t>(1, SignalSearch::kWorkingBudget / StripSearch::working_bytes(plan));
    return static_cast<int>(std::max<std::int64_t>(1, std::min({wanted, fit, tasks})));
}

// Tiles under one block of the plan, whole tiles counted at both ends.
std::size_t tiles_per_block(const SearchPlan& plan) {
    const Level0Grid& grid = plan.grid();
    const std::int64_t rows = plan.window_rows() / grid.tile_height() + 2;
    // A strip's block stretches by the drift reach on both sides, while max_block_width counts it
    // once, so it is added again.
    const std::int64_t columns = (StripSearch::max_block_width(plan) + plan.max_drift_bins()) / grid.tile_width() + 2;
    return static_cast<std::size_t>(rows * columns);
}

}  // namespace

// Members are initialised in their order of declaration, and the later ones build on the earlier:
// the collection comes from backend_, the plan from the collection, the worker count from the
// plan.
SignalSearch::SignalSearch(std::shared_ptr<BaseBackendClient> backend, const std::string& collection_id,
                           const SearchRegion& region, const SearchSettings& settings)
    : backend_(std::move(backend)),
      collection_id_(collection_id),
      collection_(backend_->get_loaded_collection(collection_id)),
      plan_(*collection_->metadata, region, settings),
      workers_(worker_count(plan_, settings)) {}

SearchResult SignalSearch::run(SearchProgress& progress, const std::atomic<bool>& cancel) {
    const auto& windows = plan_.windows();
    const auto& strips = plan_.strips();
    const std::size_t tasks = windows.size() * strips.size();
    const std::int64_t columns = plan_.end_column() - plan_.first_column();
    progress.cells_done = 0;
    progress.windows_done = 0;
    std::int64_t cells = 0;
    // Rows shared by overlapping windows count twice, as they do in cells_done, so the total can
    // exceed plan_.cells().
    for (const SearchWindow& window : windows) cells += window.rows * columns;
    progress.cells_total = cells;
    progress.windows_total = static_cast<std::int64_t>(windows.size());

    const Level0TileSource source(backend_, collection_id_);
    // Besides the tiles the workers hold, those of about two more blocks, for the next windows and strips.
    TileCache cache(source, 2 * tiles_per_block(plan_));

    std::mutex mutex;
    std::vector<std::vector<PathCandidate>> found(windows.size());
    std::vector<std::size_t> strips_left(windows.size(), strips.size());
    std::vector<Hit> hits;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> next{0};

    const auto work = [&] {
        StripSearch search(plan_);
        std::vector<PathCandidate> candidates;
        while (!cancel.load() && !failed.load()) {
            const std::size_t task = next.fetch_add(1);
            if (task >= tasks) return;
            // Tasks go through a window's strips before the next window: with 3 strips, task 7 is
            // strip 1 of window 2, both counted from 0.
            const std::size_t w = task / strips.size();
            const SearchStrip& strip = strips[task % strips.size()];
            candidates.clear();
            try {
                // A cancelled strip leaves strips_left above zero, so its window is neither
                // grouped nor counted as done.
                if (!search.run(cache, windows[w], strip, cancel, candidates)) return;
            } catch (...) {
                // An exception leaving a thread's function would end the program, so the first is
                // kept to be rethrown after the join, and the flag stops the other workers before
                // their next task.
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
                return;
            }
            progress.cells_done += windows[w].rows * (strip.end_column - strip.first_column);
            std::vector<PathCandidate> window_candidates;
            {
                std::lock_guard lock(mutex);
                found[w].insert(found[w].end(), candidates.begin(), candidates.end());
                // The worker that brings the count to zero takes the candidates out of the shared
                // list, so it can group and refine them without the lock.
                if (--strips_left[w] > 0) continue;
                window_candidates.swap(found[w]);
            }
            auto grouped = group_candidates(std::move(window_candidates), windows[w].rows, plan_.window_rows());
            std::vector<Hit> window_hits;
            for (PathCandidate& candidate : grouped) {
                try {
                    const RefinedPath refined = refine_path(cache, plan_, windows[w], candidate);
                    // The refined line must be stored before to_hit reads it; the smallest drift
                    // is then tested against the refined value.
                    candidate.fine_start = refined.start_column;
                    candidate.fine_drift = refined.drift;
                    candidate.power_db = refined.power_db;
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (!failure) failure = std::current_exception();
                    failed = true;
                    return;
                }
                const Hit hit = to_hit(candidate, windows[w]);
                if (std::fabs(hit.drift_hz_s) >= plan_.min_drift_hz_s()) window_hits.push_back(hit);
            }
            {
                std::lock_guard lock(mutex);
                hits.insert(hits.end(), window_hits.begin(), window_hits.end());
            }
            // Counted after the hits are stored, so a window counted as done has its hits in the
            // result.
            ++progress.windows_done;
        }
    };
    std::vector<std::thread> threads;
    // The calling thread is a worker too, so 4 workers start 3 threads.
    for (int i = 1; i < workers_; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);

    SearchResult result;
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.snr != b.snr) return a.snr > b.snr;
        if (a.time_start_s != b.time_start_s) return a.time_start_s < b.time_start_s;
        return a.freq_start_hz < b.freq_start_hz;
    });
    result.hits = std::move(hits);
    result.windows = progress.windows_done.load();
    // Judged by the windows done, not by the flag: a cancel arriving after the last window does
    // not mark the result.
    result.cancelled = result.windows < static_cast<std::int64_t>(windows.size());
    return result;
}

Hit SignalSearch::to_hit(const PathCandidate& candidate, const SearchWindow& window) const {
    const Level0Grid& grid = plan_.grid();
    const double steps = static_cast<double>(plan_.window_rows() - 1);
    // The drift counts bins over the full window's steps, padding included, even when fewer rows
    // hold data: 204.7 bins over 2047 steps are 0.1 bin per row.
    const double bins_per_row = candidate.fine_drift / steps;
    // Column c spans c to c + 1 bins from 0 Hz: its middle lies half a bin up.
    const double centre = candidate.fine_start + 0.5;
    const double last_row = static_cast<double>(window.rows - 1);
    Hit hit;
    hit.snr = candidate.snr;
    hit.drift_hz_s = bins_per_row * grid.bin_hz() / grid.row_seconds();
    hit.time_start_s = grid.row_time(window.first_row);
    hit.time_end_s = grid.row_time(window.first_row + window.rows);
    // The line passes the centre in the middle of the first row, hence half a row more at each
    // end. At 0.1 bin per row over 1000 rows the ends are centre - 0.05 and centre + 99.95, 100
    // bins apart.
    hit.freq_start_hz = (centre - 0.5 * bins_per_row) * grid.bin_hz();
    hit.freq_end_hz = (centre + (last_row + 0.5) * bins_per_row) * grid.bin_hz();
    // The cells the line crosses, within the region searched.
    const auto in_region = [&](double column) {
        return std::clamp(std::round(column), static_cast<double>(plan_.first_column()),
                          static_cast<double>(plan_.end_column() - 1));
    };
    const double first_column = in_region(candidate.fine_start);
    const double last_column = in_region(candidate.fine_start + bins_per_row * last_row);
    hit.freq_low_hz = grid.column_hz(static_cast<std::int64_t>(std::min(first_column, last_column)));
    hit.freq_high_hz = grid.column_hz(static_cast<std::int64_t>(std::max(first_column, last_column)) + 1);
    hit.power_db = candidate.power_db;
    return hit;
}

}  // namespace telmora
