#include "client/overlays/canvas_compose.h"

namespace telmora {

void draw_canvas_over(cv::Mat& image, const cv::Mat& canvas) {
    if (canvas.size() != image.size() || canvas.type() != image.type()) return;
    // The canvas is its own per-channel mask.
    canvas.copyTo(image, canvas);
}

}  // namespace telmora
