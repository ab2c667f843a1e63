#pragma once
// Pictures to OpenGL textures, on the thread that owns the window's context.

#include <opencv2/core.hpp>

namespace telmora {

// Replaces `texture` (0: none yet) with a new nearest-filtered texture holding the
// RGBA image. Throws std::runtime_error off the main thread and for an image that
// is not CV_8UC4.
void mat_to_texture(const cv::Mat& image, unsigned int& texture);

}  // namespace telmora
