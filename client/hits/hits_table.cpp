#include "client/hits/hits_table.h"

#include <fmt/format.h>

namespace telmora {

std::string hits_csv(const std::vector<Hit>& hits) {
    std::string text = std::string(kHitsHeader) + "\n";
    for (const Hit& hit : hits) {
        // Hz to the millihertz and seconds to the microsecond: finer than any bin or row.
        text += fmt::format("{:.2f},{:.6f},{:.3f},{:.3f},{:.6f},{:.6f},{:.3f},{:.3f},{:.2f}\n", hit.snr, hit.drift_hz_s,
                            hit.freq_start_hz, hit.freq_end_hz, hit.time_start_s, hit.time_end_s, hit.freq_low_hz,
                            hit.freq_high_hz, hit.power_db);
    }
    return text;
}

}  // namespace telmora
