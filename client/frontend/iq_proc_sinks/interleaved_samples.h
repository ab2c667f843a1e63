#pragma once
// The sample data of the file sink's outputs: for each sample index, for each channel,
// I then Q as 32-bit floats in the chosen byte order, with no header.

#include <cstdint>
#include <vector>

#include "client/frontend/iq_proc_sinks/iq_samples.h"

namespace telmora {

// Channels must all hold the same number of samples. big_endian selects the byte order
// of every float; floats in the other order than the host's are byte-reversed.
std::vector<std::uint8_t> interleave_channels(const std::vector<IQSamples>& channels, bool big_endian);

}  // namespace telmora
