#pragma once
// Complex baseband samples as processors and sinks pass them: one sequence per channel,
// each sample two 32-bit floats, real then imaginary.

#include <complex>
#include <vector>

namespace telmora_plugins {

using IQSamples = std::vector<std::complex<float>>;

}  // namespace telmora_plugins

namespace telmora {
using telmora_plugins::IQSamples;
}  // namespace telmora
