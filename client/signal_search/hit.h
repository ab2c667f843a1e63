#pragma once
// One signal found in one time window: the strongest straight path of its group.

namespace telmora {

struct Hit {
    double snr = 0.0;
    double drift_hz_s = 0.0;
    double freq_start_hz = 0.0;  // the path's frequency at time_start_s
    double freq_end_hz = 0.0;    // ... and at time_end_s
    double time_start_s = 0.0;   // UNIX seconds: the window's data
    double time_end_s = 0.0;
    double freq_low_hz = 0.0;    // the band the path crosses
    double freq_high_hz = 0.0;
    double power_db = 0.0;       // mean power along the path
};

}  // namespace telmora
