#pragma once
// The search of one frequency strip in one time window: its block of tiles is read as
// linear power, divided by the band's noise level (masked cells and broadband bursts take
// the fill value, padding rows past the region's end too), summed along every path of
// rising and of falling frequency by the tree, and the paths above the SNR threshold that
// are local maxima become candidates.

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/signal_search/band_baseline.h"
#include "client/signal_search/drift_noise.h"
#include "client/signal_search/path_candidate.h"
#include "client/signal_search/search_plan.h"
#include "client/signal_search/tile_cache.h"
#include "client/signal_search/tree_dedoppler.h"

namespace telmora {

class StripSearch {
public:
    // A worker's own tree, sized for the plan's widest block.
    explicit StripSearch(const SearchPlan& plan);

    // The most columns a tree block of the plan holds.
    static std::int64_t max_block_width(const SearchPlan& plan);
    // Bytes one worker's search holds while it runs.
    static std::int64_t working_bytes(const SearchPlan& plan);

    // Candidates of one window and strip; false when cancelled.
    bool run(TileCache& cache, const SearchWindow& window, const SearchStrip& strip,
             const std::atomic<bool>& cancel, std::vector<PathCandidate>& candidates);

    // Kept per strip and direction, strongest first: a bound on memory in crowded data.
    static constexpr std::size_t kMaxCandidates = 20000;

private:
    struct Span {
        std::int64_t first = 0;
        std::int64_t end = 0;
    };
    // Fills the tree with the block's columns `span`, mirrored for falling frequencies.
    void fill_tree(const BlockTiles& tiles, const BandBaseline& baseline, const SearchWindow& window, Span span,
                   bool falling);
    void collect(const SearchStrip& strip, Span span, bool falling, const DriftNoise& noise,
                 std::vector<PathCandidate>& candidates) const;

    const SearchPlan& plan_;
    TreeDedoppler tree_;
    std::vector<float> row_;
};

}  // namespace telmora
