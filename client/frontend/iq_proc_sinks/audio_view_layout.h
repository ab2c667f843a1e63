#pragma once
// Where the audio sink's pictures and playback cursor go: image sizes from the space of
// the output window, the cursor's place in the shown time range and its line, and the
// played / total time text.

#include <cstdint>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "common/portal_bounds.h"

namespace telmora {

struct AudioViewSizes {
    cv::Size spectrogram;
    cv::Size psd;
};

// Vertical time: both images span the width and share the height (one above the
// other); horizontal time: they share the width (side by side). `spacing` is the height
// of one row of controls.
AudioViewSizes audio_view_sizes(float content_width, float content_height, float spacing, std::int32_t time_direction);

// The cursor's place in the shown time range, 0 at its start and 1 at its end; 0 for a
// zero-width extent, shown range or length.
double cursor_fraction(const PortalBounds& extent, const PortalBounds& shown, std::uint64_t cursor,
                       std::uint64_t length);

// Ends of the cursor line across an image of `size` at fraction f of its time axis,
// rounded half to even.
std::pair<cv::Point, cv::Point> cursor_line(cv::Size size, double fraction, std::int32_t time_direction);

// "H:MM:SS.mmm / H:MM:SS.mmm" of the played and total frames at 48000 frames a second.
std::string audio_time_text(std::uint64_t cursor, std::uint64_t length);

}  // namespace telmora
