#pragma once
// Tool "com.telmora.zoom_out": drag away from a point to widen the view around it. The
// data value under the press point stays under it; each axis widens by (W + dx) / W.
// A click without a drag widens both axes of the view twofold about the point.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "client/overlays/overlay_iface.h"

namespace telmora {

class ZoomOutTool : public telmora_plugins::OverlayIface {
public:
    // Offsets of the widened view in pixels and the factors (<= 1) by which the view
    // shrinks into the widened one.
    struct ZoomDelta {
        float ox;
        float oy;
        float hf;
        float vf;
    };

    // A click widens each axis of the view by this factor.
    static constexpr double kClickZoom = 2.0;

    ZoomOutTool();

    const char* id() const override { return "com.telmora.zoom_out"; }
    bool is_tool() const override { return true; }
    const char* name() const override;
    const char* description() const override { return "Zoom out by click and drag"; }
    bool has_popup() const override { return false; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {}; }
    void provide_service(const std::string&, void*) override {}
    void start() override {}
    void show_popup() override {}
    void reload_config(const std::string&) override {}
    void save_config(const std::string&) override {}
    void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                   PortalBounds* new_bounds) override;
    void draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                  PortalBounds* new_bounds) override;

    ZoomDelta zoom_delta(const MouseState& mouse) const;
    PortalBounds zoom_out_bounds_spec(const MouseState& mouse, std::int32_t direction, const PortalBounds& view) const;
    PortalBounds zoom_out_bounds_psd(const MouseState& mouse, std::int32_t direction, const PortalBounds& view) const;
    // The view after a click at the press position: time and frequency (spectrogram), or
    // frequency and power (PSD), twice as wide about the point.
    PortalBounds click_bounds_spec(const MouseState& mouse, std::int32_t direction, const PortalBounds& view) const;
    PortalBounds click_bounds_psd(const MouseState& mouse, std::int32_t direction, const PortalBounds& view) const;

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace telmora
