#pragma once
// The hits as CSV: a header line, then one hit per line in the order given.

#include <string>
#include <vector>

#include "client/signal_search/hit.h"

namespace telmora {

inline constexpr const char* kHitsHeader =
    "snr,drift_hz_s,freq_start_hz,freq_end_hz,time_start_s,time_end_s,freq_low_hz,freq_high_hz,power_db";

std::string hits_csv(const std::vector<Hit>& hits);

}  // namespace telmora
