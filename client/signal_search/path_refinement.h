#pragma once
// A hit's path between the tree's steps. The tree sums whole columns along paths that
// approximate straight lines, one drift step apart; the hit's straight line is then found
// in the window's power itself: the start column and drift, as fractions within one column
// and one step of the tree's path, whose line sums the most power, read between columns by
// linear interpolation (each cell divided by its column's noise level). The hit's power is
// the mean power along that line.

#include "client/signal_search/path_candidate.h"
#include "client/signal_search/search_plan.h"
#include "client/signal_search/tile_cache.h"

namespace telmora {

struct RefinedPath {
    double start_column = 0.0;  // the line's global column at the first row; column c's middle is c
    double drift = 0.0;         // columns over the window's rows, signed
    double power_db = 0.0;
};

RefinedPath refine_path(TileCache& cache, const SearchPlan& plan, const SearchWindow& window,
                        const PathCandidate& candidate);

}  // namespace telmora
