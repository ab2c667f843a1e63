#pragma once
// Texts of readings that show as many digits as the view resolves: a value read at a
// zoom where one screen pixel spans `resolution` units is given to the power of ten at
// or below that span, and no finer.

#include <string>

namespace telmora {

// Decimals that show a step of `resolution` (0 for a step of 1 or more, at most 12).
int decimals_for(double resolution);

// Hz in groups of three digits: "1 499 851 950 Hz", "1 420 405 751.77 Hz".
std::string format_hz(double hz, double hz_per_pixel);

// In the unit a frequency is usually shown in (Hz, kHz, MHz, GHz), with at least three
// decimals: "1.499850 GHz" at 1 kHz per pixel.
std::string format_frequency_resolved(double hz, double hz_per_pixel);

// "2023-02-25 12:00:03.25 UTC"; empty for a time that cannot be shown.
std::string format_utc_resolved(double unix_seconds, double seconds_per_pixel);

// Seconds with the decimals the resolution needs: "3.25 s".
std::string format_seconds(double seconds, double seconds_per_pixel);

// A number with `digits` significant digits and no exponent: "80.33", "0.001234".
std::string format_significant(double value, int digits);

}  // namespace telmora
