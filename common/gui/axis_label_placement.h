#pragma once
// Where the labels along one edge of a picture go: centred on their ticks, moved inward
// at the ends of the room they have, and left out when they would be cut or would touch
// another label.

#include <optional>
#include <vector>

namespace telmora::gui {

// One label along an axis, in pixels along that axis.
struct AxisLabelExtent {
    double tick = 0.0;    // where its tick is
    double length = 0.0;  // how much of the axis the label takes
};

// The start of each label along the axis (same order as `labels`), or none for a label
// that is left out. Every placed label lies within [low, high] and still covers its
// tick, and keeps `gap` pixels from its neighbours. Labels centred on their ticks are
// placed first, in tick order; a label moved inward at an end of the room comes only
// where it clears them.
std::vector<std::optional<double>> place_axis_labels(const std::vector<AxisLabelExtent>& labels, double low,
                                                     double high, double gap);

}  // namespace telmora::gui
