/*
 * Reads a box in time order: dragging from 10 s, 500 Hz to 8 s, 600 Hz gives dt 2, df -100 and
 * drift -50.
 */
#include "client/portal/navigation/measure_box.h"

#include <cmath>
#include <limits>

namespace telmora {

double MeasureBox::dt() const { return std::fabs(time_end - time_start); }

double MeasureBox::df() const {
    const double change = freq_end - freq_start;
    return time_end < time_start ? -change : change;
}

double MeasureBox::drift() const {
    const double duration = dt();
    return duration > 0.0 ? df() / duration : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace telmora
