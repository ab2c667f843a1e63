#pragma once
// A tool for portal tests that does nothing unless a test's subclass says so: every
// operation of the overlay interface answers as a plain tool with no popup, services or
// settings, and draws nothing.

#include <string>
#include <vector>

#include "client/overlays/overlay_iface.h"

namespace telmora::test {

class TestTool : public telmora_plugins::OverlayIface {
public:
    bool is_tool() const override { return true; }
    bool has_popup() const override { return false; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {}; }
    void provide_service(const std::string&, void*) override {}
    void start() override {}
    void show_popup() override {}
    void reload_config(const std::string&) override {}
    void save_config(const std::string&) override {}
    void draw_spec(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {}
    void draw_psd(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {}
};

}  // namespace telmora::test
