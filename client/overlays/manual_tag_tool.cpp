/*
 * Lets the user drag a box over the view and sends it on as a candidate tag. draw_spec outlines
 * the box while the mouse is pressed and sends it on release. Outline colour and width come from a
 * YAML file and from the popup, which saves a change in the frame it is made. The accessors, the
 * popup and the file functions take settings_mutex_ around these values.
 */
#include "client/overlays/manual_tag_tool.h"

#include <exception>
#include <filesystem>
#include <fstream>

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "client/overlays/drag_rect_bounds.h"
#include "client/overlays/line_width.h"
#include "common/gui/icons.h"
#include "common/logging.h"
#include "common/storage/atomic_file.h"

namespace telmora {

ManualTagTool::ManualTagTool() : logger_(named_logger_or_silent("ManualTag")) {}

const char* ManualTagTool::name() const { return icons::tag; }

void ManualTagTool::provide_service(const std::string& name, void* value) {
    // static_cast from void* checks nothing: the pointer must have been passed as exactly a
    // CandidateTagSenderIface*. Other names are ignored.
    if (name == "tag_sender") tag_sender_ = static_cast<CandidateTagSenderIface*>(value);
}

int ManualTagTool::line_width() {
    std::lock_guard lock(settings_mutex_);
    return line_width_;
}

cv::Scalar ManualTagTool::draw_colour() {
    std::lock_guard lock(settings_mutex_);
    return draw_colour_;
}

// Takes no lock itself: reload_config calls it with settings_mutex_ held.
void ManualTagTool::set_defaults() {
    line_width_ = 2;
    outline_[0] = 0.0f;
    outline_[1] = 1.0f;
    outline_[2] = 0.0f;
    draw_colour_ = cv::Scalar(0, 255, 0, 0);
}

void ManualTagTool::reload_config(const std::string& path) {
    // Kept even when the file is missing, so the popup can save there later.
    settings_path_ = path;
    std::lock_guard lock(settings_mutex_);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        logger_->info("Manual tag bbox config file not found: {}", path);
        set_defaults();
        return;
    }
    try {
        const YAML::Node root = YAML::LoadFile(path);
        line_width_ = clamp_line_width(root["linewidth"].as<int>());
        const YAML::Node colour = root["color"];
        outline_[0] = colour["red"].as<float>();
        outline_[1] = colour["green"].as<float>();
        outline_[2] = colour["blue"].as<float>();
        draw_colour_ = cv::Scalar(outline_[0] * 255.0, outline_[1] * 255.0, outline_[2] * 255.0, 0.0);
    } catch (const std::exception& failure) {
        logger_->error("Failed to load manual tag config: {}", failure.what());
        set_defaults();
    }
}

void ManualTagTool::save_config(const std::string& path) {
    YAML::Emitter out;
    {
        // Held only while the text is built, so a slow file write keeps no one waiting for the
        // settings.
        std::lock_guard lock(settings_mutex_);
        out << YAML::BeginMap << YAML::Key << "linewidth" << YAML::Value << line_width_;
        out << YAML::Key << "color" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "red" << YAML::Value << outline_[0];
        out << YAML::Key << "green" << YAML::Value << outline_[1];
        out << YAML::Key << "blue" << YAML::Value << outline_[2];
        out << YAML::EndMap << YAML::EndMap;
    }
    if (const auto result = write_text_atomically(path, std::string(out.c_str()) + "\n"); !result.ok())
        logger_->error("Failed to save the tool's settings {}: {}", path, result.message());
}

void ManualTagTool::show_popup() {
    bool changed = false;
    {
        std::lock_guard lock(settings_mutex_);
        ImGui::TextUnformatted("Tag Bounding Box Layer");
        if (ImGui::ColorEdit3("Outline Color", outline_, ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_NoInputs)) {
            // outline_ is what the picker edits, in 0..1; draw_colour_ is derived from it and must
            // follow each change: 0.5 gives 127.5.
            draw_colour_ = cv::Scalar(outline_[0] * 255.0, outline_[1] * 255.0, outline_[2] * 255.0, 0.0);
            changed = true;
        }
        // |= evaluates the slider in any case; with || it would not be drawn in a frame where the
        // colour changed.
        changed |= ImGui::SliderInt("Line Width", &line_width_, kMinLineWidth, kMaxLineWidth, "%d");
    }
    // Outside the block above, since save_config locks the same mutex.
    if (changed) save_config(settings_path_);
}

void ManualTagTool::draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                              cv::Mat& canvas, PortalBounds* /*new_bounds*/) {
    if (!mouse) return;
    const cv::Rect r = mouse->drag_rect();
    // Widened before multiplying, so a large rectangle cannot overflow int. A click without a drag
    // has no area and sends nothing.
    const bool has_area = static_cast<long long>(r.width) * r.height > 0;
    if (mouse->released()) {
        if (!has_area) return;
        const PortalBounds tag = drag_rect_to_bounds(*mouse, direction, bounds);
        const cv::Mat mask = cv::Mat::zeros(canvas.rows, canvas.cols, CV_8UC1);
        if (tag_sender_) tag_sender_->send_candidate_tag(tag, bounds, direction, mask, 0, 0);
    }
    if (mouse->pressed() && has_area && !canvas.empty()) {
        cv::rectangle(canvas, r, draw_colour_, line_width_, cv::LINE_AA, 0);
    }
}

}  // namespace telmora
