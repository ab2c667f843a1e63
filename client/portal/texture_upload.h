#pragma once
// Pictures to OpenGL textures, on the thread that owns the window's context.

#include <opencv2/core.hpp>

namespace telmora {

// Fills `texture` (0: none yet) with the RGBA image: refilled in place when it has
// the image's size, else replaced by a new nearest-filtered texture. Throws std::runtime_error off the main thread and for an image that
// is not CV_8UC4.
void mat_to_texture(const cv::Mat& image, unsigned int& texture);

// Frees the texture (0: nothing to free) and sets it to 0; main thread only.
void delete_texture(unsigned int& texture);

}  // namespace telmora
