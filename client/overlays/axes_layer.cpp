/*
 * Draws the axes of both views and, while titles are on, the titles beyond the tick labels.
 * Reloading the configuration builds the tick geometry that both drawing methods share; until that
 * has succeeded once the geometry is null and neither method draws anything. The boxes of the
 * labels pass from the axes to the titles within one call and are not kept.
 */
#include "client/overlays/axes_layer.h"

#include <exception>
#include <filesystem>

#include "client/overlays/axes_drawing.h"
#include "client/overlays/axis_titles.h"
#include "common/config.h"
#include "common/logging.h"

namespace telmora {

std::shared_ptr<TickDimens> make_axis_tick_dimens(const std::string& font_path, float font_size) {
    // The font size loses its fraction: 17.9 becomes 17.
    return std::make_shared<TickDimens>(font_path, cv::Scalar(255, 255, 255, 255), static_cast<std::int32_t>(font_size),
                                        10, 2, 5, 1, 5, -1, 8);
}

AxesLayer::AxesLayer() : logger_(named_logger_or_silent("AxesLayer")) {}

void AxesLayer::reload_config(const std::string& /*path*/) {
    try {
        const auto config = Config::config_struct();
        const std::string font_path = (std::filesystem::path(config->share_path) / config->imgui.font).string();
        logger_->debug("reload_config: font_path: {}", font_path);
        // Assigned only once the construction has succeeded, so an exception leaves the old
        // geometry in place.
        dims_ = make_axis_tick_dimens(font_path, config->imgui.font_size);
        logger_->debug("reload_config: complete");
    } catch (const std::exception& error) {
        logger_->error("Axis font could not be loaded, keeping the previous one: {}", error.what());
    }
}

void AxesLayer::draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* /*mouse*/,
                          cv::Mat& canvas, PortalBounds* /*new_bounds*/) {
    AxisLabelBoxes labels;
    draw_spec_axes(direction, bounds, canvas, dims_, &labels);
    // The axes accept a null geometry, but the titles dereference it.
    if (titles_shown_ && dims_) draw_axis_titles(canvas, spec_axis_titles(direction, bounds), labels, *dims_);
}

void AxesLayer::draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* /*mouse*/,
                         cv::Mat& canvas, PortalBounds* /*new_bounds*/) {
    AxisLabelBoxes labels;
    draw_psd_axes(direction, bounds, canvas, dims_, &labels);
    if (titles_shown_ && dims_) draw_axis_titles(canvas, psd_axis_titles(direction), labels, *dims_);
}

}  // namespace telmora
