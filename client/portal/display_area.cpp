/*
 * Allocates a view's matrices and fills its power ramp, reusing existing memory when the size is
 * unchanged.
 */
#include "client/portal/display_area.h"

namespace telmora {

DisplayArea::DisplayArea(cv::Size content_size, cv::Size display_size)
    : spectrum(content_size, CV_32FC1), mask(content_size, CV_8UC1), gradient(display_size, CV_8UC1) {}

void DisplayArea::prepare_gradient(cv::Size size) {
    gradient.create(size, CV_8UC1);
    const int rows = size.height;
    const int columns = size.width;
    if (TimeDirection::is_vertical(time_direction)) {
        for (int i = 0; i < rows; ++i) {
            // With 4 rows the levels are 255, 191, 127 and 63, so the bottom row stays above 0.
            const float value = static_cast<float>(rows - i) / static_cast<float>(rows) * 255.0f;
            gradient.row(i).setTo(static_cast<std::uint8_t>(value));
        }
    } else {
        for (int i = 0; i < columns; ++i) {
            // With 4 columns the levels are 0, 63, 127 and 191.
            const float value = static_cast<float>(i) / static_cast<float>(columns) * 255.0f;
            gradient.col(i).setTo(static_cast<std::uint8_t>(value));
        }
    }
}

void DisplayArea::clear_image(cv::Size size) {
    spectrum.create(size, CV_32FC1);
    mask.create(size, CV_8UC1);
    // Old pixels may remain in reused matrices, so they must not count as data.
    has_data = false;
}

}  // namespace telmora
