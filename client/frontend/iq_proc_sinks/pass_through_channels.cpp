/*
 * Checks the channel count and the first channel's length before touching output, so those three
 * refusals leave it as it was. Lengths are compared during the copy, after output has been
 * resized.
 */
#include "client/frontend/iq_proc_sinks/pass_through_channels.h"

namespace telmora {

std::string pass_through_channels(const std::vector<IQSamples>& input, std::vector<IQSamples>& output) {
    if (input.empty()) return "No channels in input";
    if (input.size() > 2) return "Too many channels in input";
    const std::size_t n = input[0].size();
    if (n == 0) return "No samples in input";
    output.resize(input.size());
    for (std::size_t c = 0; c < input.size(); ++c) {
        if (input[c].size() != n) return "Channels have different number of samples";
        output[c].assign(input[c].begin(), input[c].end());
    }
    return {};
}

}  // namespace telmora
