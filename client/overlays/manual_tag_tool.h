/*
 * Declares the overlay through which a mouse gesture on the spectrogram becomes a candidate. The
 * host first hands over the tag sender, then calls draw_spec in the spectrogram passes for which
 * the tool is active. Settings are read and written through the two operations that take a path.
 */
#pragma once
// Tool "com.telmora.manual_tag": drag a rectangle over the spectrogram to propose it as a
// candidate tag. The candidate goes to the tag sender (the renderer), which queues it for
// the review.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "client/overlays/candidate_tag_sender_iface.h"
#include "client/overlays/overlay_iface.h"

namespace telmora {

class ManualTagTool : public telmora_plugins::OverlayIface {
public:
    ManualTagTool();

    const char* id() const override { return "com.telmora.manual_tag"; }
    bool is_tool() const override { return true; }
    const char* name() const override;
    const char* description() const override { return "Manually create tags with mouse"; }
    bool has_popup() const override { return true; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    // Must spell kServiceTagSender exactly: start_overlays only logs a name it does not know and
    // hands nothing over, which would leave tag_sender_ null.
    std::vector<std::string> required_services() const override { return {"tag_sender"}; }
    void provide_service(const std::string& name, void* value) override;
    void start() override {}
    void show_popup() override;
    void reload_config(const std::string& path) override;
    void save_config(const std::string& path) override;
    void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                   PortalBounds* new_bounds) override;
    // Leaves the host's working bounds as they are, so this tool starts no zoom or pan from the
    // PSD view.
    void draw_psd(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {}

    int line_width();
    cv::Scalar draw_colour();

private:
    void set_defaults();

    std::shared_ptr<spdlog::logger> logger_;
    // Borrowed from the host, which outlives the loan; null until the service arrives.
    CandidateTagSenderIface* tag_sender_ = nullptr;
    std::string settings_path_;
    std::mutex settings_mutex_;
    float outline_[3] = {0.0f, 0.0f, 0.0f};
    cv::Scalar draw_colour_{0, 0, 0, 0};
    int line_width_ = 2;
};

}  // namespace telmora
