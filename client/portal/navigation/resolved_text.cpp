/*
 * Turns readings into text whose precision follows the size of one screen pixel. decimals_for
 * converts a span per pixel into a count of decimals, and the Hz, frequency, UTC and seconds
 * formatters build on it, while format_significant counts digits from the value itself. The
 * functions keep no state, and the caller passes the span per pixel in the same unit as the value.
 */
#include "client/portal/navigation/resolved_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/text_format.h"

namespace telmora {

namespace {

constexpr int kMaxDecimals = 12;

// "1234567.5" as "1 234 567.5".
std::string grouped(const std::string& number) {
    const std::size_t sign = !number.empty() && number[0] == '-' ? 1 : 0;
    // Without a point, find gives npos; the minimum turns that into the length, so the last substr
    // is empty instead of throwing.
    const std::size_t point = std::min(number.find('.'), number.size());
    std::string whole;
    for (std::size_t i = sign; i < point; ++i) {
        // A space goes in where a multiple of three whole digits is left. The test against sign
        // stops "-123456" from becoming "- 123 456".
        if (i > sign && (point - i) % 3 == 0) whole += ' ';
        whole += number[i];
    }
    return number.substr(0, sign) + whole + number.substr(point);
}

}  // namespace

int decimals_for(double resolution) {
    if (!std::isfinite(resolution) || resolution <= 0.0) return 0;
    // A resolution of 0.02 has the exponent -2 and so gets 2 decimals; 250 has the exponent 2,
    // which the clamp turns into 0.
    const double exponent = std::floor(std::log10(resolution));
    return static_cast<int>(std::clamp(-exponent, 0.0, static_cast<double>(kMaxDecimals)));
}

std::string format_hz(double hz, double hz_per_pixel) {
    if (!std::isfinite(hz)) return "- Hz";
    if (std::isfinite(hz_per_pixel) && hz_per_pixel >= 1.0) {
        // Digits below the pixel's power of ten are rounded away: at 250 Hz per pixel the step is
        // 100, and 1234567 becomes "1 234 600".
        const double step = std::pow(10.0, std::floor(std::log10(hz_per_pixel)));
        return grouped(fmt::format("{:.0f}", std::round(hz / step) * step)) + " Hz";
    }
    return grouped(fmt::format("{:.{}f}", hz, decimals_for(hz_per_pixel))) + " Hz";
}

std::string format_frequency_resolved(double hz, double hz_per_pixel) {
    const double magnitude = std::fabs(hz);
    const char* unit = magnitude < 1e3 ? "Hz" : magnitude < 1e6 ? "kHz" : magnitude < 1e9 ? "MHz" : "GHz";
    const double scale = magnitude < 1e3 ? 1.0 : magnitude < 1e6 ? 1e3 : magnitude < 1e9 ? 1e6 : 1e9;
    // The resolution is scaled to the unit as well: 20 Hz per pixel is 2e-8 GHz, which needs 8
    // decimals.
    const int decimals = std::max(3, decimals_for(hz_per_pixel / scale));
    return fmt::format("{:.{}f} {}", hz / scale, decimals, unit);
}

std::string format_utc_resolved(double unix_seconds, double seconds_per_pixel) {
    if (!std::isfinite(unix_seconds)) return {};
    const int decimals = std::min(decimals_for(seconds_per_pixel), 6);
    const double scale = std::pow(10.0, decimals);
    // Rounded once, so that a fraction that rounds up carries into the seconds.
    const double ticks = std::round(unix_seconds * scale);
    // Floor keeps the fraction from going negative before 1970: -0.25 s at two decimals is -25
    // ticks, whole -1 and fraction 75.
    const double whole = std::floor(ticks / scale);
    const std::string date_time = format_utc_datetime(whole);
    if (date_time.empty()) return {};
    const std::string clock = date_time.substr(0, date_time.size() - 4);  // without " UTC"
    if (decimals == 0) return clock + " UTC";
    // Zero padding keeps the place value, so 5 ticks at two decimals print as "05".
    const std::int64_t fraction = std::llround(ticks - whole * scale);
    return fmt::format("{}.{:0{}d} UTC", clock, fraction, decimals);
}

std::string format_seconds(double seconds, double seconds_per_pixel) {
    return fmt::format("{:.{}f} s", seconds, decimals_for(seconds_per_pixel));
}

std::string format_significant(double value, int digits) {
    if (!std::isfinite(value)) return "-";
    if (value == 0.0) return "0";
    // Zero has returned by now, as its logarithm is infinite. For 0.001234 with 4 digits the
    // exponent is -3, giving 6 decimals.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    return fmt::format("{:.{}f}", value, std::clamp(digits - 1 - exponent, 0, kMaxDecimals));
}

}  // namespace telmora
