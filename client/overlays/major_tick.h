#pragma once
// One labelled tick of an axis: its value, a whole multiple of the tick step, and the
// label it shows (a number with as many decimals as the tick unit needs, or a UTC time).

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace telmora {

class MajorTick {
public:
    static constexpr std::int32_t kNumber = 0;
    static constexpr std::int32_t kTime = 1;

    // `value` is snapped to the nearest multiple of `step` (halves away from zero).
    MajorTick(double value, double step, std::int64_t exponent, std::int32_t kind, std::string pattern);

    // Numbers: "NaN", "+inf", "-inf", "0", fixed-point with -exponent decimals for a negative
    // exponent, else the whole part. Times (seconds since 1970-01-01 UTC): the pattern filled
    // with the broken-down time and the truncated fraction of a second, in milliseconds or,
    // for a tick unit below them, in as many digits as the unit needs; a time the calendar
    // cannot hold is shown in seconds. Other kinds: empty.
    std::string label() const;

    double value;
    std::int64_t exponent;
    std::int32_t kind;
    std::string pattern;

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// The time label pattern for a range: the coarsest calendar field in which the two ends
// differ decides how much of the date the labels show.
std::string time_label_pattern(double start, double end);

}  // namespace telmora
