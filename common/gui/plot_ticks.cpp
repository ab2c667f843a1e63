/*
 * Chooses round tick positions for a range and writes their labels. Both scales first pick the
 * smallest step that keeps the number of intervals within the wanted count, then walk its
 * multiples. Time ticks split by step: below a month they are multiples of seconds since 1970,
 * above it calendar months or years converted through UTC fields. The step also decides how much
 * of a value its label shows.
 */
#include "common/gui/plot_ticks.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace telmora::gui {
namespace {

constexpr double kMinute = 60.0;
constexpr double kHour = 3600.0;
constexpr double kDay = 86400.0;
// Nominal lengths for choosing and naming a step. The ticks come from the calendar, so their real
// distances vary.
constexpr double kMonth = 30.0 * kDay;
constexpr double kYear = 365.0 * kDay;
constexpr double kMaxTicks = 1000.0;

// Steps below a month; each divides a day or is a whole number of days, so ticks
// on its multiples since 1970 fall on round clock times.
constexpr std::array kClockSteps{
    0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0,
    kMinute, 2 * kMinute, 5 * kMinute, 10 * kMinute, 15 * kMinute, 30 * kMinute,
    kHour, 2 * kHour, 3 * kHour, 6 * kHour, 12 * kHour, kDay, 2 * kDay, 7 * kDay, 14 * kDay};
constexpr std::array kMonthSteps{1, 3, 6};

bool usable_range(double min, double max) { return std::isfinite(min) && std::isfinite(max) && max > min; }

std::tm utc_fields(std::int64_t seconds) {
    std::tm fields{};
    const std::time_t t = static_cast<std::time_t>(seconds);
    gmtime_r(&t, &fields);
    return fields;
}

// Start of the month in UTC, with month0 counted from 0.
double utc_seconds(int year, int month0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month0;
    fields.tm_mday = 1;
    return static_cast<double>(timegm(&fields));
}

int decimals_for_step(double step) {
    if (step >= 1.0) return 0;
    // 0.05 needs 2 decimals and 0.001 needs 3. The small slack keeps a logarithm that comes out
    // just above a whole number from adding a digit.
    return static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
}

// Splits a time into whole seconds and a fraction rounded to `decimals` digits.
std::pair<std::int64_t, std::int64_t> split_seconds(double seconds, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // Floor keeps the fraction positive before 1970 too: -0.25 with 3 decimals becomes -1 and 750.
    const double whole = std::floor(seconds);
    auto fraction = static_cast<std::int64_t>(std::llround((seconds - whole) * scale));
    auto secs = static_cast<std::int64_t>(whole);
    // Rounding can fill up the fraction: 1.9996 with 3 decimals gives 1000 thousandths, which must
    // carry to 2 and 0 or the label would show an extra digit.
    if (fraction >= static_cast<std::int64_t>(scale)) {
        ++secs;
        fraction = 0;
    }
    return {secs, fraction};
}

std::string date_text(const std::tm& f) {
    return fmt::format("{:04d}-{:02d}-{:02d}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
}

std::string clock_text(const std::tm& f, double step, std::int64_t fraction, int decimals) {
    if (step < 1.0) {
        // The fraction is padded to its number of decimals, so 50 thousandths reads .050.
        return fmt::format("{:02d}:{:02d}:{:02d}.{:0{}d}", f.tm_hour, f.tm_min, f.tm_sec, fraction, decimals);
    }
    if (step < kMinute) return fmt::format("{:02d}:{:02d}:{:02d}", f.tm_hour, f.tm_min, f.tm_sec);
    return fmt::format("{:02d}:{:02d}", f.tm_hour, f.tm_min);
}

std::vector<PlotTick> clock_ticks(double min, double max, double step) {
    std::vector<PlotTick> ticks;
    const int decimals = decimals_for_step(step);
    long previous_day = 0;
    bool first = true;
    // Bounded: at a span far below the values' own precision k + 1 could equal k.
    const double first_k = std::ceil(min / step - 1e-9);
    // Multiplying k by the step keeps rounding errors from adding up, and the slack keeps a tick
    // that lies right on max.
    for (double k = first_k; k * step <= max + step * 1e-9 && k - first_k < kMaxTicks; k += 1.0) {
        const double value = k * step;
        const auto [secs, fraction] = split_seconds(value, decimals);
        const std::tm fields = utc_fields(secs);
        std::string label;
        if (step >= kDay) {
            label = date_text(fields);
        } else {
            // Floor, not truncation, so that the last second before 1970 falls on day -1 and not
            // on day 0.
            const long day = static_cast<long>(std::floor(static_cast<double>(secs) / kDay));
            label = clock_text(fields, step, fraction, decimals);
            // The date appears on the first label and whenever the day changes: with 6 hour steps,
            // "2024-01-01 18:00", "2024-01-02 00:00", "06:00".
            if (first || day != previous_day) label = date_text(fields) + " " + label;
            previous_day = day;
        }
        first = false;
        ticks.push_back({value, std::move(label)});
    }
    return ticks;
}

std::vector<PlotTick> month_ticks(double min, double max, int months) {
    std::vector<PlotTick> ticks;
    const std::tm start = utc_fields(static_cast<std::int64_t>(std::floor(min)));
    int year = start.tm_year + 1900;
    // Back to a multiple of the step within the year: with steps of 3, May (4) starts from April
    // (3). That may lie before min, so the loop checks both ends.
    int month0 = start.tm_mon - start.tm_mon % months;
    for (;; month0 += months) {
        // One subtraction is enough, as steps are at most 6 months.
        if (month0 >= 12) {
            month0 -= 12;
            ++year;
        }
        const double value = utc_seconds(year, month0);
        if (value > max) break;
        if (value >= min) ticks.push_back({value, fmt::format("{:04d}-{:02d}", year, month0 + 1)});
    }
    return ticks;
}

std::vector<PlotTick> year_ticks(double min, double max, int years) {
    std::vector<PlotTick> ticks;
    const int first_year = utc_fields(static_cast<std::int64_t>(std::floor(min))).tm_year + 1900;
    const int last_year = utc_fields(static_cast<std::int64_t>(std::floor(max))).tm_year + 1900;
    // The double remainder rounds down for negative years too: 2023 in steps of 10 starts at 2020,
    // and -3 in steps of 5 at -5.
    int year = first_year - ((first_year % years) + years) % years;
    for (; year <= last_year; year += years) {
        const double value = utc_seconds(year, 0);
        if (value >= min && value <= max) ticks.push_back({value, fmt::format("{:04d}", year)});
    }
    return ticks;
}

// Years are stepped 1, 2, 5, 10, 20, 50, ... apart.
int year_step(double span, int max_count) {
    for (int magnitude = 1;; magnitude *= 10) {
        for (int mantissa : {1, 2, 5}) {
            const int step = mantissa * magnitude;
            // Ten years with at most 4 intervals gives 5. The upper limit on the step ends the
            // search for any span and keeps the product within int.
            if (span / (step * kYear) <= max_count || step >= 100000000) return step;
        }
    }
}

}  // namespace

std::vector<PlotTick> linear_ticks(double min, double max, int max_count) {
    if (!usable_range(min, max)) return {};
    if (max_count < 1) max_count = 1;
    // max_count limits intervals, so there can be one tick more: 0..10 with 5 gives step 2 and six
    // ticks. With 4 the rough step is 2.5, which goes up to 5.
    const double rough = (max - min) / max_count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double step = 10.0 * magnitude;
    for (double factor : {1.0, 2.0, 5.0}) {
        // The tolerance accepts a step that misses the rough one by rounding alone.
        if (factor * magnitude >= rough * (1.0 - 1e-9)) {
            step = factor * magnitude;
            break;
        }
    }
    std::vector<PlotTick> ticks;
    const double first_k = std::ceil(min / step - 1e-9);
    for (double k = first_k; k * step <= max + step * 1e-9 && k - first_k < kMaxTicks; k += 1.0) {
        double value = k * step;
        // Also turns the -0.0 that ceil gives for a min of -0.3 into a plain zero.
        if (std::abs(value) < step * 1e-9) value = 0.0;
        ticks.push_back({value, format_linear_value(value, step)});
    }
    return ticks;
}

double time_tick_step(double span, int max_count) {
    if (max_count < 1) max_count = 1;
    for (double step : kClockSteps) {
        // Six hours with at most 5 intervals passes over 1 hour, which would give 6, and takes 2
        // hours.
        if (span / step <= max_count) return step;
    }
    for (int months : kMonthSteps) {
        if (span / (months * kMonth) <= max_count) return months * kMonth;
    }
    return year_step(span, max_count) * kYear;
}

std::vector<PlotTick> time_ticks(double min, double max, int max_count) {
    if (!usable_range(min, max)) return {};
    const double step = time_tick_step(max - min, max_count);
    if (step < kMonth) return clock_ticks(min, max, step);
    // Turns the nominal length back into a count: 90 days becomes 3 months.
    if (step < kYear) return month_ticks(min, max, static_cast<int>(std::lround(step / kMonth)));
    return year_ticks(min, max, static_cast<int>(std::lround(step / kYear)));
}

std::string format_utc_time(double seconds) {
    if (!std::isfinite(seconds)) return "-";
    const auto [secs, millis] = split_seconds(seconds, 3);
    const std::tm fields = utc_fields(secs);
    return date_text(fields) + " " + clock_text(fields, 0.001, millis, 3);
}

std::string format_linear_value(double value, double step) {
    if (!std::isfinite(value)) return fmt::format("{}", value);
    // Without a usable step, three decimals are shown.
    const int decimals = (std::isfinite(step) && step > 0.0) ? decimals_for_step(step) : 3;
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // A small negative value can round to "-0.00"; text of nothing but zeros loses its sign.
    if (text.find_first_not_of("-0.") == std::string::npos && text.front() == '-') text.erase(0, 1);
    return text;
}

}  // namespace telmora::gui
