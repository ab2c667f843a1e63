/*
 * Turns a mouse drag into a new view. draw_spec and draw_psd convert the drag rectangle to bounds
 * for their own kind of picture and pass them to the shared draw, which outlines the rectangle
 * while the mouse is pressed and writes the proposal to new_bounds on release. The outline colours
 * come from reload_config.
 */
#include "client/overlays/zoom_in_tool.h"

#include <opencv2/imgproc.hpp>

#include "client/overlays/drag_rect_bounds.h"
#include "client/portal/colormap_lut.h"
#include "common/config.h"
#include "common/gui/icons.h"
#include "common/logging.h"

namespace telmora {

namespace {
constexpr int kDefaultColormap = 17;  // CIVIDIS
}

ZoomInTool::ZoomInTool() : logger_(named_logger_or_silent("ZoomInTool")) {}

const char* ZoomInTool::name() const { return icons::magnifying_glass_plus; }

void ZoomInTool::reload_config(const std::string& /*path*/) {
    int colormap = Config::config_struct()->client.portal.colormap;
    // An index out of range is replaced before the table is built; the configuration itself is not
    // changed.
    if (colormap < 0 || colormap > 21) {
        logger_->warn("Invalid colormap: {}. Must be between 0 and 21. Using 17=CIVIDIS", colormap);
        colormap = kDefaultColormap;
    }
    const cv::Mat table = make_colormap_lut(colormap);
    const cv::Vec3b low = table.at<cv::Vec3b>(0, 0);
    const cv::Vec3b high = table.at<cv::Vec3b>(255, 0);
    wide_line_colour_ = cv::Scalar(low[0], low[1], low[2], 255);
    thin_line_colour_ = cv::Scalar(high[0], high[1], high[2], 255);
}

void ZoomInTool::draw(MouseState* mouse, cv::Mat& canvas, PortalBounds* new_bounds, const PortalBounds& proposal) {
    const cv::Rect r = mouse->drag_rect();
    if (mouse->released()) {
        // A click, or a drag along one axis only, does nothing.
        if (static_cast<long long>(r.width) * r.height <= 0) return;
        if (new_bounds) *new_bounds = proposal;
    }
    if (mouse->pressed() && !canvas.empty()) {
        // The wide frame goes first, so that the thin line lands on top and stays visible.
        cv::rectangle(canvas, r, wide_line_colour_, 4, cv::LINE_AA, 0);
        cv::rectangle(canvas, r, thin_line_colour_, 1, cv::LINE_AA, 0);
    }
}

void ZoomInTool::draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                           cv::Mat& canvas, PortalBounds* new_bounds) {
    if (!mouse) return;
    draw(mouse, canvas, new_bounds, drag_rect_to_bounds(*mouse, direction, bounds));
}

void ZoomInTool::draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                          cv::Mat& canvas, PortalBounds* new_bounds) {
    if (!mouse) return;
    draw(mouse, canvas, new_bounds, drag_rect_to_psd_bounds(*mouse, direction, bounds));
}

}  // namespace telmora
