#include "client/overlays/major_tick.h"

#include <cmath>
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
        std::tm broken{};
        if (!to_utc(value, broken)) return fmt::format("{:.3f}", value);
        const auto whole = static_cast<std::int64_t>(value);
        const int milliseconds = static_cast<int>((value - static_cast<double>(whole)) * 1000.0);
        try {
            return fmt::format(fmt::runtime(pattern), broken, milliseconds);
        } catch (const fmt::format_error& error) {
            logger_->error("Time label pattern {} failed: {}", pattern, error.what());
            return fmt::format("{:.3f}", value);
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
