#pragma once
// Tool "com.telmora.zoom_in": drag a rectangle to show just that region. The rectangle
// is drawn as a frame in the colormap's lowest colour with a centre line in its highest.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "client/overlays/overlay_iface.h"

namespace telmora {

class ZoomInTool : public telmora_plugins::OverlayIface {
public:
    ZoomInTool();

    const char* id() const override { return "com.telmora.zoom_in"; }
    bool is_tool() const override { return true; }
    const char* name() const override;
    const char* description() const override { return "Zoom in by click and drag"; }
    bool has_popup() const override { return true; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {}; }
    void provide_service(const std::string&, void*) override {}
    void start() override {}
    void show_popup() override {}
    // Takes the colours from the portal colormap setting; the path is not read.
    void reload_config(const std::string& path) override;
    void save_config(const std::string&) override {}
    void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                   PortalBounds* new_bounds) override;
    void draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                  PortalBounds* new_bounds) override;

    // RGBA, 0..255; transparent black until the first reload.
    cv::Scalar wide_line_colour() const { return wide_line_colour_; }
    cv::Scalar thin_line_colour() const { return thin_line_colour_; }

private:
    void draw(MouseState* mouse, cv::Mat& canvas, PortalBounds* new_bounds, const PortalBounds& proposal);

    std::shared_ptr<spdlog::logger> logger_;
    cv::Scalar wide_line_colour_{0, 0, 0, 0};
    cv::Scalar thin_line_colour_{0, 0, 0, 0};
};

}  // namespace telmora
