/*
 * Declares a tool whose work lies in its two draw overrides, which read the mouse and hand back
 * moved bounds through new_bounds without drawing on the canvas. The remaining overrides answer
 * with constants or do nothing, since the tool has no popup, no settings to load or save and no
 * services to receive.
 */
#pragma once
// Tool "com.telmora.pan": drag the picture; the data point under the press stays under
// the pointer.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "client/overlays/overlay_iface.h"

namespace telmora {

class PanTool : public telmora_plugins::OverlayIface {
public:
    PanTool();

    const char* id() const override { return "com.telmora.pan"; }
    bool is_tool() const override { return true; }
    const char* name() const override;
    const char* description() const override { return "Pan by click and drag"; }
    bool has_popup() const override { return false; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    // The empty list pairs with the empty provide_service below: a service named here would have
    // to be stored there.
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

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace telmora
