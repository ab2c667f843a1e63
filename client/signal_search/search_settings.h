#pragma once
// What a drift search looks for and where: the region of a collection (UNIX seconds and Hz)
// and the user's settings. Drifts are in Hz/s; unset values take the defaults the search
// derives from the collection (one frequency bin per row, the whole region as one window).

#include <optional>

namespace telmora {

struct SearchRegion {
    double time_min = 0.0;
    double time_max = 0.0;
    double freq_min = 0.0;
    double freq_max = 0.0;
};

struct SearchSettings {
    double snr = 10.0;
    // Paths drifting faster than this (either sign) are not searched; unset: one bin per row.
    std::optional<double> max_drift_hz_s;
    // Hits drifting slower than this (either sign) are dropped.
    double min_drift_hz_s = 0.0;
    // Window duration; unset: the whole region, up to SearchPlan::kDefaultWindowRows rows.
    std::optional<double> window_s;
    // Worker threads; 0: one per core.
    int threads = 0;
};

}  // namespace telmora
