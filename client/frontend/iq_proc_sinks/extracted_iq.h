#pragma once
// The samples of one region of a collection after extraction: two channels (one per
// polarisation) of complex baseband samples at a rate equal to the region's bandwidth,
// 0 Hz at the centre of its band. The processing handler owns one and lends it to the
// processor (and the audio sink) for one call.

#include <vector>

#include "client/frontend/iq_proc_sinks/iq_samples.h"
#include "server/pipeline/raw/prec_time.h"

namespace telmora_plugins {

struct ExtractedIQ {
    double time_min = 0.0;  // seconds since the Unix epoch
    double time_max = 0.0;
    double freq_min = 0.0;  // Hz
    double freq_max = 0.0;
    std::vector<IQSamples> channels;
    double bandwidth = 0.0;    // freq_max - freq_min; the sample rate at scale 1
    double center_freq = 0.0;  // Hz at 0 of the baseband samples
    telmora::PrecTime start_time;  // time_min, whole seconds and fraction
    bool ready = false;            // set once an extraction succeeded
};

}  // namespace telmora_plugins

namespace telmora {
using telmora_plugins::ExtractedIQ;
}  // namespace telmora
