#pragma once
// What one view shows, between the tile assembler that fills it and the renderer
// that colours it: the spectrum in dB and its opacity mask at the view's size and
// orientation, the PSD view's power ramp, the region shown and how it is drawn.
// Holders take `mutex` as their own protocol says; the operations here take no lock.

#include <cstdint>
#include <mutex>

#include <opencv2/core.hpp>

#include "common/portal_bounds.h"

namespace telmora {

struct DisplayArea {
    // Content size for the spectrum and mask, display size for the gradient;
    // pixel values are undefined until written.
    DisplayArea(cv::Size content_size, cv::Size display_size);

    // Makes the gradient an 8-bit matrix of `size` (reallocated only when the size
    // differs) holding the PSD power ramp for the current time direction: power
    // maximum at the top when vertical, power minimum at the left when horizontal.
    void prepare_gradient(cv::Size size);

    // Makes the spectrum (32-bit float) and the mask (8-bit) of `size`, reallocated
    // only when the size differs and not cleared, and drops has_data.
    void clear_image(cv::Size size);

    cv::Mat spectrum;  // CV_32FC1, dB per display pixel, in the view's orientation
    cv::Mat mask;      // CV_8UC1, the spectrum's size, 0 where no tile data is
    cv::Mat gradient;  // CV_8UC1, the PSD view's size
    PortalBounds bounds;
    std::int32_t time_direction = 0;
    std::int32_t colormap = -1;  // none chosen yet
    bool has_data = false;
    // The PSD view's power axis is the colour range; when clear, the PSD fits its own range
    // to the visible data (Min and Max Power then only colour the pictures).
    bool psd_follows_colour_range = true;
    std::mutex mutex;
    bool recalculate = false;  // the audio sink's visualisation only
    bool redraw = false;       // content or power range changed
    bool recolour = true;      // the coloured pictures must be made again
};

}  // namespace telmora
