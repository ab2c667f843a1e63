#pragma once
// How an overlay's canvas lands on a picture.

#include <opencv2/core.hpp>

namespace telmora {

// Every non-zero channel value of the canvas replaces the same channel of the
// picture; zero values leave it. A canvas of another size or type changes nothing.
void draw_canvas_over(cv::Mat& image, const cv::Mat& canvas);

}  // namespace telmora
