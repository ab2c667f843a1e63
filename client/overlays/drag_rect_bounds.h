#pragma once
// What a mouse drag over a view means in collection units: the region covered by the
// drag rectangle, read through the view's orientation. Shared by the tools that turn a
// drag into bounds (zoom in, manual tags).

#include <cstdint>

#include "client/portal/mouse_state.h"
#include "common/portal_bounds.h"

namespace telmora {

// The value shown at pixel position `pixel` on an axis of `length` pixels whose position 0
// shows `at_zero` and position `length` shows `at_length`.
double pixel_to_value(int pixel, double at_zero, double at_length, float length);

// Time and frequency covered by the drag rectangle in the spectrogram view; power kept.
// Nothing is clamped: a rectangle beyond the picture gives values beyond the view.
PortalBounds drag_rect_to_bounds(const MouseState& mouse, std::int32_t direction, const PortalBounds& view);

// Frequency and power covered by the drag rectangle in the PSD view; time kept.
PortalBounds drag_rect_to_psd_bounds(const MouseState& mouse, std::int32_t direction, const PortalBounds& view);

}  // namespace telmora
