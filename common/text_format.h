#pragma once
// Display texts of times (seconds since the Unix epoch, shown in UTC) and frequencies.
// A time that is not finite or cannot be broken down gives an empty text.

#include <string>

namespace telmora {

std::string format_date(double unix_seconds);          // "%x", e.g. 08/19/25
std::string format_time(double unix_seconds);          // "%r", e.g. 01:05:09 PM
std::string format_utc_datetime(double unix_seconds);  // "2025-08-19 13:05:09 UTC"
std::string format_frequency(double hz);               // "1.500 MHz"

}  // namespace telmora
