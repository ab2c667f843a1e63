#pragma once
// One axis of a plot: its visible range, its scale and direction, and the mapping
// between values and pixels along the plot area.

#include <string>
#include <vector>

#include "common/gui/plot_ticks.h"

namespace telmora::gui {

enum class PlotScale { linear, utc_time };

class PlotAxis {
public:
    PlotAxis();

    double min() const { return min_; }
    double max() const { return max_; }
    double span() const { return max_ - min_; }

    // Sets the visible range; the ends may come in either order. A range of one
    // value is widened by half a unit each way; non-finite ends are refused.
    void set_range(double a, double b);

    // Shows `factor` times the current span, keeping `anchor` at the same place
    // (factor < 1 zooms in). Refused when the result would not be a usable range.
    void zoom(double factor, double anchor);

    // Moves the range by `delta` value units.
    void pan(double delta);

    // Pixel positions along the axis: `low_end` is where min() lies on an axis that
    // is not inverted (left for x, bottom for y), `high_end` where max() lies.
    double to_pixel(double value, double low_end, double high_end) const;
    double to_value(double pixel, double low_end, double high_end) const;

    bool inverted = false;
    PlotScale scale = PlotScale::linear;
    std::string label;

    std::vector<PlotTick> ticks(int max_count) const;
    // The text of one value as this axis shows a position.
    std::string format(double value) const;

private:
    double min_ = 0.0;
    double max_ = 1.0;
};

}  // namespace telmora::gui
