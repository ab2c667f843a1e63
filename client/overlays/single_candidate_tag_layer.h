#pragma once
// Layer "com.telmora.single_candidate_tag": draws the one candidate being turned into a
// saved tag onto the tag's picture, in its label colour. Only the tag-accept handler's
// renderer holds one; it draws on the handler's worker thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "client/overlays/candidate_tag.h"
#include "client/overlays/label_colours.h"
#include "client/overlays/overlay_iface.h"

namespace telmora {

class SingleCandidateTagLayer : public telmora_plugins::OverlayIface {
public:
    SingleCandidateTagLayer();

    const char* id() const override { return "com.telmora.single_candidate_tag"; }
    bool is_tool() const override { return false; }
    const char* name() const override { return "Single Candidate Tag Bbox"; }
    const char* description() const override { return "INTERNAL: used for forming final tag object"; }
    bool has_popup() const override { return false; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {}; }
    void provide_service(const std::string&, void*) override {}
    void start() override {}
    void show_popup() override {}
    // Label colours and line width from the tag box layer's file in the folder of `path`.
    void reload_config(const std::string& path) override;
    void save_config(const std::string&) override {}
    void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                   PortalBounds* new_bounds) override;
    void draw_psd(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {}

    void set_candidate_tag(std::shared_ptr<CandidateTag> candidate);
    int line_width();

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::mutex settings_mutex_;
    std::shared_ptr<CandidateTag> candidate_;
    LabelColours colours_;
    int line_width_ = 2;
};

}  // namespace telmora
