#pragma once
// Layer "com.telmora.axes": time, frequency and power axes on both views, with their
// titles, in the configured text font and size.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "client/overlays/overlay_iface.h"
#include "client/overlays/tick_dimens.h"

namespace telmora {

class AxesLayer : public telmora_plugins::OverlayIface {
public:
    AxesLayer();

    const char* id() const override { return "com.telmora.axes"; }
    bool is_tool() const override { return false; }
    const char* name() const override { return "Axes"; }
    const char* description() const override { return "Shows axes on all plots"; }
    bool has_popup() const override { return true; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {}; }
    void provide_service(const std::string&, void*) override {}
    void start() override {}
    void show_popup() override {}
    // Builds the tick geometry from the configured font; the path is not read. A font
    // that cannot be loaded is logged and the previous geometry kept.
    void reload_config(const std::string& path) override;
    void save_config(const std::string&) override {}
    void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                   PortalBounds* new_bounds) override;
    void draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                  PortalBounds* new_bounds) override;

    std::shared_ptr<TickDimens> tick_dimens() const { return dims_; }
    // The axes' titles beyond their tick labels; shown unless turned off (tag pictures keep
    // the bare axes).
    void set_titles_shown(bool shown) { titles_shown_ = shown; }
    bool titles_shown() const { return titles_shown_; }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<TickDimens> dims_;
    bool titles_shown_ = true;
};

// The tick geometry both views use: the configured text font and size, opaque white.
std::shared_ptr<TickDimens> make_axis_tick_dimens(const std::string& font_path, float font_size);

}  // namespace telmora
