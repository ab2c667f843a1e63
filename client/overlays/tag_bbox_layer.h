#pragma once
// Layer "com.telmora.tag_bbox": the saved tags of the portal's collection as boxes in the
// colour of their primary label; a click inside a box opens its "Tag Information" popup.
// Its settings file (one colour per label and the line width) also gives the
// candidate-tag layers their label colours.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "client/backends/base_backend_client.h"
#include "client/overlays/label_colours.h"
#include "client/overlays/overlay_iface.h"

namespace telmora {

class TagBboxLayer : public telmora_plugins::OverlayIface {
public:
    TagBboxLayer();

    const char* id() const override { return "com.telmora.tag_bbox"; }
    bool is_tool() const override { return false; }
    const char* name() const override { return "Tag Boxes"; }
    const char* description() const override { return "Show bounding boxes around tags"; }
    bool has_popup() const override { return true; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {"collect_id", "backend"}; }
    void provide_service(const std::string& name, void* value) override;
    void start() override;
    void show_popup() override;
    void reload_config(const std::string& path) override;
    void save_config(const std::string& path) override;
    // Draws the tags of a snapshot of the backend's map taken for this frame, so tags
    // the backend adds meanwhile show from the next frame on.
    void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse, cv::Mat& canvas,
                   PortalBounds* new_bounds) override;
    void draw_psd(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {}

    int line_width();
    // Copies of the colour tables, for the settings popup's readers and tests.
    LabelColours colours();
    // The tag whose information popup is open.
    std::shared_ptr<Tag> selected_tag() const { return selected_; }
    // Boxes drawn by the last draw_spec.
    std::int64_t boxes_drawn() const { return boxes_drawn_; }

private:
    void show_tag_information();

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_;
    std::string collect_id_;
    std::string settings_path_;
    std::mutex tags_mutex_;
    bool started_ = false;
    std::mutex colour_mutex_;
    LabelColours colours_;
    int line_width_ = 2;
    std::shared_ptr<Tag> selected_;
    // Hz per screen pixel where the tag was clicked: the digits its information shows.
    double selected_hz_per_pixel_ = 0.0;
    bool open_requested_ = false;
    std::int64_t boxes_drawn_ = 0;
};

// Shared by the layers that draw boxes: corners closer than one pixel in x or y give a
// line, otherwise a rectangle; corners rounded to the nearest integer, anti-aliased.
void draw_box(cv::Mat& canvas, cv::Point2f p0, cv::Point2f p1, const cv::Scalar& colour, int thickness);

}  // namespace telmora
