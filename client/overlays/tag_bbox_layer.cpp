/*
 * Paints saved tags over the spectrogram, shows the details of a clicked one and lets the user
 * edit label colours. provide_service hands in the backend and the collection id, and start then
 * enables reading tags. Each draw_spec fetches the tags under tags_mutex_, draws those overlapping
 * the view and remembers a clicked one, which show_tag_information displays on later frames until
 * its popup closes. Colours and line width sit under colour_mutex_: reload_config reads them from
 * YAML, and show_popup edits them and saves at once to the path of the last reload.
 */
#include "client/overlays/tag_bbox_layer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>

#include <imgui.h>
#include <opencv2/imgproc.hpp>

#include "client/backends/tag_labels.h"
#include "client/overlays/candidate_bounds.h"
#include "client/portal/navigation/cursor_readout.h"
#include "client/portal/navigation/resolved_text.h"
#include "common/gui/icons.h"
#include "client/overlays/line_width.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"
#include "common/storage/atomic_file.h"
#include "common/text_format.h"

namespace telmora {

namespace {

std::int64_t label_count() { return static_cast<std::int64_t>(current_tag_labels().size()); }

}  // namespace

void draw_box(cv::Mat& canvas, cv::Point2f p0, cv::Point2f p1, const cv::Scalar& colour, int thickness) {
    const cv::Point a(cvRound(p0.x), cvRound(p0.y));
    const cv::Point b(cvRound(p1.x), cvRound(p1.y));
    // The test uses the unrounded corners. For example, x of 10.2 and 10.9 differ by 0.7, so a
    // line is drawn from column 10 to column 11 instead of a rectangle.
    if (std::fabs(p0.x - p1.x) < 1.0f || std::fabs(p0.y - p1.y) < 1.0f) {
        cv::line(canvas, a, b, colour, thickness, cv::LINE_AA, 0);
    } else {
        cv::rectangle(canvas, a, b, colour, thickness, cv::LINE_AA, 0);
    }
}

TagBboxLayer::TagBboxLayer() : logger_(named_logger_or_silent("TagBbox")) {}

// The real type behind `value` depends on the name: a std::string for "collect_id", a shared_ptr
// to the backend for "backend". A wrong pairing would make the cast undefined. Both are copied, so
// the caller's objects need not outlive the call; a null value or another name changes nothing.
void TagBboxLayer::provide_service(const std::string& name, void* value) {
    if (!value) return;
    if (name == "collect_id") {
        collect_id_ = *static_cast<const std::string*>(value);
    } else if (name == "backend") {
        backend_ = *static_cast<const std::shared_ptr<BaseBackendClient>*>(value);
    }
}

// Call after the services are provided: the collection id is used here, and draw_spec asks the
// backend for nothing until started_ is set.
void TagBboxLayer::start() {
    std::lock_guard lock(tags_mutex_);
    // Makes the collection's (empty) entry in the backend so later saves land in it.
    if (backend_) backend_->get_tags(collect_id_);
    started_ = true;
}

int TagBboxLayer::line_width() {
    std::lock_guard lock(colour_mutex_);
    return line_width_;
}

LabelColours TagBboxLayer::colours() {
    std::lock_guard lock(colour_mutex_);
    return colours_;
}

void TagBboxLayer::reload_config(const std::string& path) {
    const std::int64_t k = label_count();
    std::lock_guard lock(colour_mutex_);
    settings_path_ = path;
    colours_.clear();
    std::error_code error;
    // Without a file only the colours fall back to defaults; line_width_ keeps the value it had.
    if (!std::filesystem::is_regular_file(path, error)) {
        logger_->info("Tag bbox colors file not found: {}", path);
        colours_.set_defaults(k);
        return;
    }
    try {
        const YAML::Node root = YAML::LoadFile(path);
        // A missing or non-numeric width throws and ends in the catch below, so the colours in
        // that file are not read either. Once the width has been accepted, a later failure resets
        // the colours but keeps the new width.
        const int width = root["linewidth"].as<int>();
        // Drawing needs at least one pixel; the popup offers no more than ten.
        line_width_ = clamp_line_width(width);
        colours_.read_colors(root["colors"], *logger_);
        colours_.fill_draw_colours(k);
    } catch (const std::exception& failure) {
        logger_->error("Failed to load tag bbox colors: {}", failure.what());
        colours_.set_defaults(k);
    }
}

void TagBboxLayer::save_config(const std::string& path) {
    YAML::Emitter out;
    {
        // The lock covers only building the YAML text; the file is written after its release, so
        // drawing does not wait for the disk.
        std::lock_guard lock(colour_mutex_);
        YAML::Node root;
        root["linewidth"] = line_width_;
        for (const auto& [key, colour] : colours_.edit) {
            YAML::Node entry;
            entry["red"] = colour[0];
            entry["green"] = colour[1];
            entry["blue"] = colour[2];
            entry["id"] = key;
            root["colors"].push_back(entry);
        }
        out << root;
    }
    if (const auto result = write_text_atomically(path, std::string(out.c_str()) + "\n"); !result.ok())
        logger_->error("Failed to save the layer's settings {}: {}", path, result.message());
}

void TagBboxLayer::show_popup() {
    const auto labels = current_tag_labels();
    const auto k = static_cast<std::int64_t>(labels.size());
    bool changed = false;
    {
        std::lock_guard lock(colour_mutex_);
        const ImGuiColorEditFlags flags = ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_NoInputs;
        ImGui::TextUnformatted("Tag Bounding Box Layer");
        auto editor = [&](const std::string& label, std::int64_t key) {
            cv::Vec4f& colour = colours_.edit[key];
            if (ImGui::ColorEdit3(label.c_str(), &colour[0], flags)) {
                colours_.update_draw_colour(key);
                changed = true;
            }
        };
        // The last label is stored under key -1 and the others under their index. With four labels
        // the editors use keys 0, 1 and 2, then -1 for the fourth.
        for (std::int64_t p = 0; p <= k - 2; ++p) editor(labels[static_cast<std::size_t>(p)].name, p);
        if (k > 0) editor(labels.back().name, -1);
        changed |= ImGui::SliderInt("Line Width", &line_width_, kMinLineWidth, kMaxLineWidth, "%d");
    }
    // save_config locks colour_mutex_ itself and std::mutex is not recursive, so this call has to
    // stay outside the block above.
    if (changed) save_config(settings_path_);
}

void TagBboxLayer::draw_spec(const std::int32_t& direction, const PortalBounds& view, MouseState* mouse,
                             cv::Mat& canvas, PortalBounds* /*new_bounds*/) {
    TagMap tags;
    {
        std::lock_guard lock(tags_mutex_);
        // The lock is dropped before drawing; the shared pointers in `tags` keep the tags alive
        // meanwhile.
        if (backend_ && started_) tags = backend_->get_tags(collect_id_);
    }
    const std::int64_t k = label_count();
    boxes_drawn_ = 0;
    for (const auto& [uuid, tag] : tags) {
        if (!tag || !tag->tag_bounds.overlaps(view)) continue;
        const BoxCorners corners = bounds_to_pixels(tag->tag_bounds, view, canvas, direction);
        std::lock_guard lock(colour_mutex_);
        draw_box(canvas, corners.near, corners.far, colours_.draw_colour(tag->primary_id, k), line_width_);
        ++boxes_drawn_;
        if (mouse && mouse->released()) {
            const ImVec2 p = mouse->mouse_in_view();
            // The comparisons are strict, so a click exactly on an edge misses. Where boxes
            // overlap, the last one in map order wins, as each hit overwrites the one before.
            if (corners.near.x < p.x && p.x < corners.far.x && corners.near.y < p.y && p.y < corners.far.y) {
                selected_ = tag;
                const int freq_pixels = TimeDirection::is_vertical(direction) ? canvas.cols : canvas.rows;
                // Frequency runs along the columns when time is vertical, otherwise along the
                // rows. A 2 MHz view across 1000 columns gives 2000 Hz per pixel.
                selected_hz_per_pixel_ = freq_pixels > 0 ? (view.freq_max - view.freq_min) / freq_pixels : 0.0;
                open_requested_ = true;
            }
        }
    }
    // Popup calls need an ImGui context; without one the boxes are still drawn and the selection
    // is kept.
    if (selected_ && ImGui::GetCurrentContext()) show_tag_information();
}

void TagBboxLayer::show_tag_information() {
    const Tag& tag = *selected_;
    // The popup is opened once per click. Opening it on every frame would bring it straight back
    // after Close.
    if (open_requested_) ImGui::OpenPopup("Tag Information");
    open_requested_ = false;
    if (ImGui::BeginPopup("Tag Information", ImGuiWindowFlags_AlwaysAutoResize)) {
        if (ImGui::Button("Close")) ImGui::CloseCurrentPopup();
        const auto labels = current_tag_labels();
        ImGui::Text("UUID: %s", tag.uuid.c_str());
        ImGui::Text("Start Time: %s", format_utc_datetime(tag.tag_bounds.time_min).c_str());
        ImGui::Text("Duration: %1.3f sec", tag.tag_bounds.time_max - tag.tag_bounds.time_min);
        ImGui::Text("Center Freq: %s",
                    format_frequency_resolved((tag.tag_bounds.freq_min + tag.tag_bounds.freq_max) * 0.5,
                                              selected_hz_per_pixel_)
                        .c_str());
        ImGui::Text("Bandwidth: %s", format_frequency(tag.tag_bounds.freq_max - tag.tag_bounds.freq_min).c_str());
        ImGui::Text("Drift (box diagonal): %s", diagonal_drift_text(tag.tag_bounds).c_str());
        ImGui::Text("Primary Label: %s", primary_label_name(labels, tag.primary_id).c_str());
        // A negative secondary id means the tag has none, so the row is left out.
        if (tag.secondary_id >= 0) {
            ImGui::Text("Secondary Label: %s",
                        secondary_label_name(labels, tag.primary_id, tag.secondary_id).c_str());
        }
        gui::wrapped_text("Description: " + tag.description);
        ImGui::Text("User: %s", tag.username.c_str());
        // Timestamps are in milliseconds and the formatter is given seconds: 1500 becomes 1.5.
        ImGui::Text("Created: %s", format_utc_datetime(static_cast<double>(tag.created_at_ms) * 0.001).c_str());
        ImGui::Text("Updated: %s", tag.updated_at_ms <= 0
                                       ? "Never"
                                       : format_utc_datetime(static_cast<double>(tag.updated_at_ms) * 0.001).c_str());
        ImGui::Text("Votes: %ld %s | %ld %s", static_cast<long>(tag.up_votes), icons::thumbs_up,
                    static_cast<long>(tag.down_votes), icons::thumbs_down);
        ImGui::CollapsingHeader("Comments");
        ImGui::EndPopup();
    } else {
        // BeginPopup returns false once the popup has been closed, by the button or a click
        // elsewhere. Dropping the selection then ends the calls from draw_spec; `tag` refers into
        // it and must not be used after this.
        selected_.reset();
    }
}

}  // namespace telmora
