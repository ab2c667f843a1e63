#pragma once

#include <string>
#include <vector>

#include "client/frontend/iq_proc_sinks/iq_samples.h"

namespace telmora {

// Copies one or two channels of equal, non-zero length into `output`, resized to the
// input's channel count. Returns an empty text, or the reason the input was refused
// ("No channels in input", "Too many channels in input", "No samples in input",
// "Channels have different number of samples"; the channels before a short one are
// already copied then).
std::string pass_through_channels(const std::vector<IQSamples>& input, std::vector<IQSamples>& output);

}  // namespace telmora
