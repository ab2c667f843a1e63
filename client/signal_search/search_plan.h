#pragma once
// How a region is searched: its rows cut into time windows of a power-of-two number of
// rows, its columns into frequency strips. A strip owns the paths that start in its
// columns and reads as many more columns on each side as the fastest drift reaches, so a
// path crossing a strip or tile border is summed whole, once.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "client/signal_search/level0_grid.h"
#include "client/signal_search/search_settings.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// A setting that does not fit the collection: a drift beyond one bin per row, a window of
// too few or too many rows, a threshold that is not positive.
struct SearchSettingError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct SearchWindow {
    std::int64_t first_row = 0;
    std::int64_t rows = 0;  // rows with data; the rest of the window's rows are padding
};

struct SearchStrip {
    std::int64_t first_column = 0;  // the columns whose paths this strip owns
    std::int64_t end_column = 0;
};

class SearchPlan {
public:
    static constexpr std::int64_t kMinWindowRows = 8;
    static constexpr std::int64_t kDefaultWindowRows = 2048;
    static constexpr std::int64_t kMaxWindowRows = 8192;
    static constexpr std::int64_t kMinStripColumns = 1024;

    // Throws SearchSettingError for a setting that does not fit, std::runtime_error when the
    // region does not overlap the collection's extent (the part outside is not searched).
    SearchPlan(const TMCMetadata& record, const SearchRegion& region, const SearchSettings& settings);

    const Level0Grid& grid() const { return grid_; }
    std::int64_t window_rows() const { return window_rows_; }
    // Largest drift searched, in bins over a window (window_rows - 1 steps).
    std::int64_t max_drift_bins() const { return max_drift_bins_; }
    // Hz/s of one bin over a window: the drift step.
    double drift_step_hz_s() const;
    double snr() const { return snr_; }
    double min_drift_hz_s() const { return min_drift_hz_s_; }

    std::int64_t first_row() const { return first_row_; }
    std::int64_t end_row() const { return end_row_; }
    std::int64_t first_column() const { return first_column_; }
    std::int64_t end_column() const { return end_column_; }
    // Pixels of the region: rows x columns.
    std::int64_t cells() const { return (end_row_ - first_row_) * (end_column_ - first_column_); }

    const std::vector<SearchWindow>& windows() const { return windows_; }
    const std::vector<SearchStrip>& strips() const { return strips_; }

private:
    Level0Grid grid_;
    double snr_;
    double min_drift_hz_s_;
    std::int64_t first_row_ = 0;
    std::int64_t end_row_ = 0;
    std::int64_t first_column_ = 0;
    std::int64_t end_column_ = 0;
    std::int64_t window_rows_ = 0;
    std::int64_t max_drift_bins_ = 0;
    std::vector<SearchWindow> windows_;
    std::vector<SearchStrip> strips_;
};

}  // namespace telmora
