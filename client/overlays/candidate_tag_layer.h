#pragma once
// Layer "com.telmora.candidate_tags": the portal's candidate tags as boxes in their label
// colours, selected ones thicker. While the review's "Edit Tag" is on, a corner or edge
// of the selected candidate can be dragged to reshape it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "client/overlays/candidate_tag_queue.h"
#include "client/overlays/label_colours.h"
#include "client/overlays/overlay_iface.h"

namespace telmora {

class CandidateTagLayer : public telmora_plugins::OverlayIface {
public:
    // Handles of the edit target, in the order ties are decided.
    enum class Handle { kNone, kTopLeft, kBottomRight, kBottomLeft, kTopRight, kTop, kBottom, kLeft, kRight };

    CandidateTagLayer();

    const char* id() const override { return "com.telmora.candidate_tags"; }
    bool is_tool() const override { return false; }
    const char* name() const override { return "Candidate Tags Bbox"; }
    const char* description() const override { return "Show bounding boxes around candidate tags"; }
    bool has_popup() const override { return true; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {"candidate_tag_queue"}; }
    void provide_service(const std::string& name, void* value) override;
    void start() override {}
    void show_popup() override;
    void reload_config(const std::string& path) override;
    void save_config(const std::string& path) override;
    void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                   PortalBounds* new_bounds) override;
    void draw_psd(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {}

    // The handle a press at `point` takes on the rectangle: a corner within 5 pixels
    // first, then an edge within 5 pixels.
    static Handle pick_handle(const cv::Rect2f& rect, cv::Point2f point);
    // The rectangle after dragging `handle` by (dx, dy).
    static cv::Rect2f move_handle(const cv::Rect2f& rect, Handle handle, float dx, float dy);

    int line_width();
    int selected_line_width();
    cv::Scalar highlight();

private:
    void set_default_rest_of_config();
    void edit_target(const std::int32_t& direction, const PortalBounds& view, MouseState& mouse, cv::Mat& canvas);

    std::shared_ptr<spdlog::logger> logger_;
    CandidateTagQueue* queue_ = nullptr;
    std::string settings_path_;
    std::shared_ptr<CandidateTag> target_;
    cv::Rect2f target_rect_;
    std::mutex settings_mutex_;
    LabelColours colours_;
    int line_width_ = 1;
    int selected_line_width_ = 2;
    float highlight_[3] = {0.0f, 0.0f, 0.0f};
    cv::Scalar highlight_draw_{0, 0, 0, 0};
};

}  // namespace telmora
