/*
 * Formats times through one UTC helper, which the three time functions call with their own
 * strftime pattern, and scales frequencies to a readable unit.
 */
#include "common/text_format.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace telmora {

namespace {

std::string format_utc(double unix_seconds, const char* format) {
    if (!std::isfinite(unix_seconds)) return {};
    const double whole = std::trunc(unix_seconds);
    // Converting a double outside time_t's range is undefined, so the range is tested first. The
    // upper test uses >= because a 64-bit maximum rounds up to 2^63 as a double, which no longer
    // fits.
    if (whole < static_cast<double>(std::numeric_limits<std::time_t>::min()) ||
        whole >= static_cast<double>(std::numeric_limits<std::time_t>::max())) {
        return {};
    }
    const std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm broken_down{};
    if (gmtime_r(&seconds, &broken_down) == nullptr) return {};
    char buffer[80];
    // strftime returns 0 when the text does not fit, which gives an empty string here.
    const size_t length = std::strftime(buffer, sizeof buffer, format, &broken_down);
    return std::string(buffer, length);
}

}  // namespace

std::string format_date(double unix_seconds) { return format_utc(unix_seconds, "%x"); }

std::string format_time(double unix_seconds) { return format_utc(unix_seconds, "%r"); }

std::string format_utc_datetime(double unix_seconds) {
    std::string text = format_utc(unix_seconds, "%Y-%m-%d %H:%M:%S");
    return text.empty() ? text : text + " UTC";
}

// For example, 1500000 is below 1e9 and prints as "1.500 MHz", while exactly 1000 already prints
// as "1.000 kHz".
std::string format_frequency(double hz) {
    if (hz < 1000.0) return fmt::format("{:1.3f} Hz", hz);
    if (hz < 1e6) return fmt::format("{:1.3f} kHz", hz * 0.001);
    if (hz < 1e9) return fmt::format("{:1.3f} MHz", hz * 1e-6);
    return fmt::format("{:1.3f} GHz", hz * 1e-9);
}

}  // namespace telmora
