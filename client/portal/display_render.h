#pragma once
// From a display area's numbers to the spectrogram and PSD pictures: clamping to
// the power range, colouring, and the PSD band between the lowest and the highest
// power of each frequency over the visible time.

#include <memory>

#include <opencv2/core.hpp>

#include "client/portal/display_area.h"
#include "client/portal/portal_images.h"

namespace telmora {

// Kinds of second PSD profile.
enum PsdMode : int {
    kPsdMaximum = 0,        // the maximum over time
    kPsdFirstSlice = 1,     // the time slice at the time-minimum end
    kPsdSliceAtFraction = 2 // the time slice at a fraction of the time axis
};

// Clamps and PSD when the area's redraw flag is set, colours when recolour is set
// (both flags are cleared), then composes both pictures and copies them to the
// outputs. A power range of zero or negative width is taken as 1 dB wide. Unless the
// area's PSD follows the colour range, the PSD is made of the unclamped data with its
// own power range (images.psd_bounds), its band coloured as the spectrogram colours
// those powers.
void render_display_area(const std::shared_ptr<DisplayArea>& area, const cv::Mat& colour_lut, PortalImages& images);

// Both PSD profiles of a clamped spectrum as single rows in the view's frequency order.
void compute_psd(const cv::Mat& clamped_spectrum, PortalImages& images, int mode, double time_fraction);

// Band polygon, band mask and PSD levels from the profiles and the gradient, over the
// power range of images.bounds, or over [power_min, power_max].
void draw_psd_plot(const cv::Mat& gradient, PortalImages& images);
void draw_psd_plot(const cv::Mat& gradient, PortalImages& images, double power_min, double power_max);

}  // namespace telmora
