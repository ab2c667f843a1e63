/*
 * Reduces a window's candidates to separate hits by a greedy pass in falling order of SNR. Each
 * candidate is compared with the hits kept so far through track_gap, and either joins one or
 * becomes a new hit. Joined candidates are dropped and do not widen their hit.
 */
#include "client/signal_search/hit_grouping.h"

#include <algorithm>
#include <cmath>

namespace telmora {

double track_gap(const PathCandidate& a, const PathCandidate& b, std::int64_t rows, std::int64_t window_rows) {
    const double start = static_cast<double>(a.start_column - b.start_column);
    // Drift is given over the full window, so a shorter one uses a share of it: 65 rows of 129
    // give 64 / 128 = 0.5. window_rows must be above 1.
    const double last = static_cast<double>(std::max<std::int64_t>(rows - 1, 0)) /
                        static_cast<double>(window_rows - 1);
    const double end = start + static_cast<double>(a.drift - b.drift) * last;
    // The distance changes linearly, so a change of sign means the tracks cross; otherwise the
    // smallest distance is at one end.
    if ((start <= 0.0 && end >= 0.0) || (start >= 0.0 && end <= 0.0)) return 0.0;
    return std::min(std::fabs(start), std::fabs(end));
}

std::vector<PathCandidate> group_candidates(std::vector<PathCandidate> candidates, std::int64_t rows,
                                            std::int64_t window_rows) {
    // A total order, so that the hits do not depend on the order the strips finished in.
    std::sort(candidates.begin(), candidates.end(), [](const PathCandidate& a, const PathCandidate& b) {
        if (a.snr != b.snr) return a.snr > b.snr;
        if (a.start_column != b.start_column) return a.start_column < b.start_column;
        return a.drift < b.drift;
    });
    std::vector<PathCandidate> hits;
    for (const PathCandidate& candidate : candidates) {
        bool part_of_hit = false;
        for (const PathCandidate& hit : hits) {
            const double gap = track_gap(candidate, hit, rows, window_rows);
            // Beside a hit of SNR 5000, a candidate 10 columns away joins it at SNR 50 or less,
            // while one 3 columns away joins at any SNR.
            if (gap <= kTouchColumns || (gap <= kSkirtColumns && candidate.snr <= hit.snr * kSkirtRatio)) {
                part_of_hit = true;
                break;
            }
        }
        if (!part_of_hit) hits.push_back(candidate);
    }
    return hits;
}

}  // namespace telmora
