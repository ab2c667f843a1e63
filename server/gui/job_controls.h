#pragma once
// The rules behind the job controls' inputs: the FFT limit typed as text and the
// frequency resolutions a selection allows.

#include <cstdint>
#include <string>

#include "server/engine/open_data_archive_file.h"

namespace telmora {

// The FFT limit a typed text stands for: its leading decimal number, 0 for a
// negative number or a text that is no number.
std::uint64_t fft_limit_from_text(const char* text);

// Largest FFT length a job may use (2^24 points).
inline constexpr double kMaxFftLength = 16777216.0;

// Why a frequency resolution (bin size, Hz) cannot serve the selection, with the
// range it allows (more than R / 2^24 and at most R, R the files' sample rate);
// empty when it can, or when the selection gives no sample rate to judge by.
std::string bin_size_refusal(const ODAFileSet& selection, double bin_size_hz);

}  // namespace telmora
