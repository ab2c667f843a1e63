#pragma once
// The intermediate and final pictures of one pair of views (spectrogram and PSD),
// kept from frame to frame so OpenCV reallocates only when a size changes.
// Colours are RGB; the pictures are RGBA.

#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "common/portal_bounds.h"

namespace telmora {

struct PortalImages {
    PortalImages();

    // PSD colours to the PSD picture with alpha 255 everywhere.
    void finish_psd_image();

    cv::Mat clamped_spectrum;       // CV_32FC1, view size, within the power range
    cv::Mat floor_mask_float;       // CV_32FC1, 255 at or below the power minimum
    cv::Mat floor_mask;             // CV_8UC1
    cv::Mat spectrogram_levels;     // CV_8UC1
    cv::Mat spectrogram_colours;    // CV_8UC3
    cv::Mat spectrogram_picture;    // CV_8UC4, alpha from the display area's mask
    cv::Mat spectrogram_output;     // copy handed to the renderer
    std::vector<cv::Mat> spectrogram_channels;
    cv::Mat psd_first_profile;      // CV_32FC1, 1 x N: minimum over time per frequency pixel
    cv::Mat psd_second_profile;     // CV_32FC1, 1 x N: maximum, or one time slice
    cv::Mat psd_levels;             // CV_8UC1, PSD view size
    cv::Mat psd_band_mask;          // CV_8UC1, 1 inside the band
    cv::Mat psd_colours;            // CV_8UC3
    cv::Mat psd_picture;            // CV_8UC4, opaque
    cv::Mat psd_output;
    std::vector<cv::Mat> psd_channels;
    std::vector<cv::Point> band_polygon;
    PortalBounds bounds;
    // The bounds the PSD view shows: `bounds`, with the PSD's own power range when it fits
    // one to the data.
    PortalBounds psd_bounds;
    cv::Mat psd_gradient;           // CV_8UC1, the gradient's levels coloured as the spectrogram's
    std::int32_t time_direction = 0;
    std::mutex psd_output_mutex;
    std::mutex spectrogram_output_mutex;
};

}  // namespace telmora
