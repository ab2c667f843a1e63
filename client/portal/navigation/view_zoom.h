#pragma once
// The everyday view changes as pure arithmetic on bounds: zooming an axis about the
// point under the cursor (which keeps its place), panning so that the content follows
// the mouse, and the whole collection. Zooms stay within the collection's extent and
// its finest zoom (the narrowest view the collection allows); pans are fitted into the
// collection afterwards, as every request is.

#include "client/portal/navigation/view_axes.h"
#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

struct AxisLimits {
    double min = 0.0;
    double max = 0.0;
    double min_span = 0.0;
};

struct ViewLimits {
    AxisLimits time;
    AxisLimits freq;
};

ViewLimits view_limits(const TMCMetadata& record);

struct ValueRange {
    double min = 0.0;
    double max = 0.0;
};

// [min, max] zoomed by `factor` (> 1 zooms in) about `anchor`, which stays at the same
// fraction of the range. Not limited.
ValueRange zoom_about(double min, double max, double anchor, double factor);

// As zoom_about, with the span kept between the axis's smallest span and its extent and
// the range moved inside the extent (only then does the anchor move).
ValueRange zoom_within(double min, double max, double anchor, double factor, const AxisLimits& limits);

// Time and frequency zoomed about (time_anchor, freq_anchor); a factor of 1 leaves its
// axis as it is. Power kept.
PortalBounds zoom_view(const PortalBounds& view, double time_anchor, double freq_anchor, double time_factor,
                       double freq_factor, const ViewLimits& limits);

// The view moved so that the content follows a mouse move of (dx, dy) pixels.
PortalBounds pan_spec(const PortalBounds& view, const SpecAxes& axes, double dx, double dy);
// The same in the PSD view: frequency and power follow, time is kept.
PortalBounds pan_psd(const PortalBounds& view, const PsdAxes& axes, double dx, double dy);

// The collection's whole time and frequency extent with the view's power range.
PortalBounds whole_view(const ViewLimits& limits, const PortalBounds& view);

}  // namespace telmora
