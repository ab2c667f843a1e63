#pragma once
// One hit per signal. A strong signal lifts many paths above the threshold: its
// neighbours, and every path that crosses it. Taken strongest first, a path is kept as a
// hit unless its track meets the track of a hit already kept, that is crosses it or comes
// within kTouchColumns columns of it somewhere in the window; then it is part of that hit.
// Tracks that stay apart are two hits, however close in frequency. A path that stays
// within kSkirtColumns of a hit and is a hundred times weaker is the hit's spectral
// sidelobe (a window's leakage beside a very strong carrier), and part of it too.

#include <cstdint>
#include <vector>

#include "client/signal_search/path_candidate.h"

namespace telmora {

inline constexpr double kTouchColumns = 3.0;
inline constexpr double kSkirtColumns = 16.0;
inline constexpr double kSkirtRatio = 0.01;

// The smallest distance in columns between two straight tracks over rows 0 .. rows - 1 of
// a window of window_rows rows (a track moves `drift` columns over window_rows - 1 rows).
double track_gap(const PathCandidate& a, const PathCandidate& b, std::int64_t rows, std::int64_t window_rows);

// The hits among one window's candidates, strongest first.
std::vector<PathCandidate> group_candidates(std::vector<PathCandidate> candidates, std::int64_t rows,
                                            std::int64_t window_rows);

}  // namespace telmora
