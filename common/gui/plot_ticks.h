#pragma once
// Tick positions and labels of plot axes: round linear steps (1, 2, 5 x 10^k) and
// UTC calendar steps from a millisecond to centuries for time axes whose values
// are seconds since 1970.

#include <string>
#include <vector>

namespace telmora::gui {

struct PlotTick {
    double value = 0.0;
    std::string label;

    bool operator==(const PlotTick&) const = default;
};

// At most about `max_count` ticks inside [min, max], on multiples of a round step.
// A range that is empty, reversed or not finite gives no ticks.
std::vector<PlotTick> linear_ticks(double min, double max, int max_count);

// Ticks of a UTC time axis. Labels are ISO 8601 with a 24-hour clock; under a day
// the first tick and every tick that starts a new day carry the date as well.
std::vector<PlotTick> time_ticks(double min, double max, int max_count);

// The step (seconds) `time_ticks` uses for the span; months count 30 days and
// years 365 days here, the ticks themselves follow the calendar.
double time_tick_step(double span, int max_count);

// Full text of a time value at millisecond precision: "2024-03-05 12:30:00.250".
std::string format_utc_time(double seconds);

// A number with as many decimals as the step between neighbouring values needs.
std::string format_linear_value(double value, double step);

}  // namespace telmora::gui
