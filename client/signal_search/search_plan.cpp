/*
 * Turns a region and the user's settings into the fixed work list of a search. The constructor
 * checks the settings, clips the region to the collection's extent and converts it to grid rows
 * and columns. It then sets the window length, from which the drift step, the largest drift and
 * the strip width follow in that order. The later stages read members that the earlier ones set,
 * so they cannot be swapped.
 */
#include "client/signal_search/search_plan.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace telmora {
namespace {

std::int64_t previous_power_of_two(std::int64_t value) {
    std::int64_t power = 1;
    while (power * 2 <= value) power *= 2;
    return power;
}

std::int64_t next_power_of_two(std::int64_t value) {
    std::int64_t power = 1;
    while (power < value) power *= 2;
    return power;
}

}  // namespace

SearchPlan::SearchPlan(const TMCMetadata& record, const SearchRegion& region, const SearchSettings& settings)
    : grid_(record), snr_(settings.snr), min_drift_hz_s_(settings.min_drift_hz_s) {
    // Written as a negated comparison so that NaN, which fails it, is rejected too.
    if (!(settings.snr > 0.0) || !std::isfinite(settings.snr))
        throw SearchSettingError(fmt::format("The SNR threshold {} is not a positive number", settings.snr));
    if (!(settings.min_drift_hz_s >= 0.0) || !std::isfinite(settings.min_drift_hz_s))
        throw SearchSettingError(fmt::format("The smallest drift {} Hz/s is not a number of 0 or more",
                                             settings.min_drift_hz_s));
    if (settings.max_drift_hz_s && (!(*settings.max_drift_hz_s >= 0.0) || !std::isfinite(*settings.max_drift_hz_s)))
        throw SearchSettingError(fmt::format("The largest drift {} Hz/s is not a number of 0 or more",
                                             *settings.max_drift_hz_s));
    if (!(region.time_max > region.time_min) || !(region.freq_max > region.freq_min))
        throw SearchSettingError("The region is empty: its ends must rise in time and frequency");

    const Bounds& extent = record.bounds;
    const double t0 = std::max(region.time_min, extent.time.min);
    const double t1 = std::min(region.time_max, extent.time.max);
    const double f0 = std::max(region.freq_min, extent.freq.min);
    const double f1 = std::min(region.freq_max, extent.freq.max);
    if (!(t1 > t0) || !(f1 > f0)) {
        throw std::runtime_error(fmt::format(
            "The region {:.6f}-{:.6f} s x {:.3f}-{:.3f} Hz lies outside the collection ({:.6f}-{:.6f} s x "
            "{:.3f}-{:.3f} Hz)",
            region.time_min, region.time_max, region.freq_min, region.freq_max, extent.time.min, extent.time.max,
            extent.freq.min, extent.freq.max));
    }
    first_row_ = grid_.first_row(t0);
    // However thin the clipped region is, at least one row and one column remain.
    end_row_ = std::max(grid_.end_row(t1), first_row_ + 1);
    first_column_ = grid_.first_column(f0);
    end_column_ = std::max(grid_.end_column(f1), first_column_ + 1);
    const std::int64_t rows = end_row_ - first_row_;

    if (settings.window_s) {
        const double asked = *settings.window_s / grid_.row_seconds();
        if (!std::isfinite(asked) || asked < static_cast<double>(kMinWindowRows))
            throw SearchSettingError(fmt::format("A window of {} s holds fewer than {} rows of {} s", *settings.window_s,
                                                 kMinWindowRows, grid_.row_seconds()));
        if (asked >= static_cast<double>(2 * kMaxWindowRows))
            throw SearchSettingError(fmt::format("A window of {} s holds more than {} rows of {} s", *settings.window_s,
                                                 kMaxWindowRows, grid_.row_seconds()));
        // The 0.01 keeps a duration meant as whole rows from falling short by rounding: 2047.995
        // rows count as 2048, where a bare cast would give 2047 and a window of 1024. A request of
        // 3000 rows becomes 2048.
        window_rows_ = previous_power_of_two(static_cast<std::int64_t>(asked + 0.01));
    } else {
        // 300 rows get a window of 512, 212 of them padding; 3 rows get 8, and 5000 rows are cut
        // into windows of 2048.
        window_rows_ = std::min(next_power_of_two(std::max(rows, kMinWindowRows)), kDefaultWindowRows);
    }

    // One bin per row is the fastest drift a window's straight paths can follow.
    const double step = drift_step_hz_s();
    max_drift_bins_ = window_rows_ - 1;
    if (settings.max_drift_hz_s) {
        const double bins = *settings.max_drift_hz_s / step;
        if (bins > static_cast<double>(window_rows_ - 1) * (1.0 + 1e-9)) {
            throw SearchSettingError(fmt::format("A drift of {} Hz/s is more than one bin per row ({} Hz/s)",
                                                 *settings.max_drift_hz_s, step * static_cast<double>(window_rows_ - 1)));
        }
        // Rounded down to whole bins, with 1e-9 so that a quotient just under a whole number keeps
        // that bin: 100.7 bins give 100. Below one bin the result is 0 and only steady paths are
        // searched.
        max_drift_bins_ = std::min<std::int64_t>(window_rows_ - 1, static_cast<std::int64_t>(std::floor(bins + 1e-9)));
    }

    if (rows <= window_rows_) {
        windows_.push_back({first_row_, rows});
    } else {
        // Whole windows from the start; a last one that would be short ends at the region's end.
        for (std::int64_t row = first_row_; row + window_rows_ <= end_row_; row += window_rows_)
            windows_.push_back({row, window_rows_});
        // With 5000 rows and windows of 2048, the starts are 0, 2048 and 2952 rows into the
        // region. The last two windows share 1144 rows, so a signal there can be found in both.
        if (rows % window_rows_ != 0) windows_.push_back({end_row_ - window_rows_, window_rows_});
    }

    // Takes the next multiple of 16 above the drift reach, so a full strip is wider than the
    // fastest drift: 2047 bins give 2048 columns, while 500 bins fall back to 1024.
    const std::int64_t width = std::max(kMinStripColumns, (max_drift_bins_ + 16) / 16 * 16);
    for (std::int64_t column = first_column_; column < end_column_; column += width)
        strips_.push_back({column, std::min(column + width, end_column_)});
}

// Needs window_rows_ to be set already; its minimum of 8 keeps the divisor above zero.
double SearchPlan::drift_step_hz_s() const {
    return grid_.bin_hz() / (grid_.row_seconds() * static_cast<double>(window_rows_ - 1));
}

}  // namespace telmora
