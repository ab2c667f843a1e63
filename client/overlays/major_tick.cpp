#include "client/overlays/major_tick.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/logging.h"

namespace telmora {

namespace {

// Seconds beyond this lie outside every calendar the platform converts.
constexpr double kLargestCalendarSeconds = 1.0e15;

bool to_utc(double seconds, std::tm& out) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > kLargestCalendarSeconds) return false;
    const std::time_t whole = static_cast<std::time_t>(static_cast<std::int64_t>(seconds));
    return gmtime_r(&whole, &out) != nullptr;
}

// Milliseconds at least; one more decimal for every power of ten the tick unit lies
// below them, so that neighbouring labels differ; nanoseconds at most.
int time_label_digits(std::int64_t exponent) {
    constexpr std::int64_t kMillis = 3;
    constexpr std::int64_t kNanos = 9;
    return static_cast<int>(std::clamp(-exponent, kMillis, kNanos));
}

// Whole seconds (truncated towards zero) and the fraction in units of 10^-digits. The
// fraction is truncated as well, but a tick that sits a rounding error below a unit
// (0.0039999998 for 4 ms) counts as that unit: the slack is a few steps of the value's
// own precision, at most half a unit.
bool split_seconds(double value, int digits, std::int64_t scale, std::int64_t& whole, std::int64_t& fraction) {
    if (!std::isfinite(value) || std::fabs(value) > kLargestCalendarSeconds) return false;
    whole = static_cast<std::int64_t>(value);
    const double magnitude = std::fabs(value);
    const double precision = std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
    const double slack = std::min(0.5, 4.0 * precision * std::pow(10.0, digits));
    const double units = (value - static_cast<double>(whole)) * static_cast<double>(scale);
    fraction = static_cast<std::int64_t>(units >= 0.0 ? std::floor(units + slack) : std::ceil(units - slack));
    if (fraction >= scale) {
        ++whole;
        fraction -= scale;
    } else if (fraction <= -scale) {
        --whole;
        fraction += scale;
    }
    return true;
}

// The range's pattern with its millisecond field widened to `digits` digits.
std::string time_pattern_with_digits(const std::string& pattern, int digits) {
    static const std::string kMillisField = "{:03d}";
    const std::size_t at = pattern.rfind(kMillisField);
    if (digits == 3 || at == std::string::npos) return pattern;
    return pattern.substr(0, at) + fmt::format("{{:0{}d}}", digits) + pattern.substr(at + kMillisField.size());
}

}  // namespace

MajorTick::MajorTick(double value_, double step, std::int64_t exponent_, std::int32_t kind_, std::string pattern_)
    : value(value_), exponent(exponent_), kind(kind_), pattern(std::move(pattern_)),
      logger_(named_logger_or_silent("MajorTick")) {
    if (step != 0.0 && std::isfinite(step) && std::isfinite(value_)) {
        const double multiple = std::round(value_ / step);
        if (std::fabs(multiple) < 9.0e18) value = static_cast<double>(static_cast<std::int64_t>(multiple)) * step;
    }
}

std::string MajorTick::label() const {
    if (kind == kTime) {
        const int digits = time_label_digits(exponent);
        const auto scale = static_cast<std::int64_t>(std::llround(std::pow(10.0, digits)));
        std::int64_t whole = 0;
        std::int64_t fraction = 0;
        std::tm broken{};
        if (!split_seconds(value, digits, scale, whole, fraction) || !to_utc(static_cast<double>(whole), broken)) {
            return fmt::format("{:.{}f}", value, digits);
        }
        try {
            return fmt::format(fmt::runtime(time_pattern_with_digits(pattern, digits)), broken, fraction);
        } catch (const fmt::format_error& error) {
            logger_->error("Time label pattern {} failed: {}", pattern, error.what());
            return fmt::format("{:.{}f}", value, digits);
        }
    }
    if (kind != kNumber) return {};
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+inf" : "-inf";
    if (value == 0.0) return "0";
    if (exponent < 0) return fmt::format("{0:.{1}f}", value, -exponent);
    if (std::fabs(value) >= 9.0e18) return fmt::format("{:.0f}", value);
    return fmt::format("{:d}", static_cast<std::int64_t>(value));
}

std::string time_label_pattern(double start, double end) {
    std::tm a{};
    std::tm b{};
    if (!to_utc(start, a) || !to_utc(end, b)) return "{:%Y-%m-%d %H:%M:%S}.{:03d}";
    if (a.tm_year != b.tm_year) return "{:%Y-%m-%d %H:%M:%S}.{:03d}";
    if (a.tm_mon != b.tm_mon || a.tm_mday != b.tm_mday) return "{:%m-%d %H:%M:%S}.{:03d}";
    if (a.tm_hour != b.tm_hour) return "{:%H:%M:%S}.{:03d}";
    if (a.tm_min != b.tm_min) return "{:%M:%S}.{:03d}";
    return "{:%S}.{:03d}";
}

}  // namespace telmora
