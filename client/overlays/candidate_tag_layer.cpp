/*
 * Draws the boxes of proposed tags on a view's canvas and lets the user reshape the selected one
 * by its corners and edges. draw_spec walks the queue handed over through provide_service, maps
 * candidates to pixels and keeps the selected one as target_ with target_rect_. With editing on,
 * edit_target then picks a handle, previews the drag and writes new bounds when the button is
 * released. Line widths and colours are shared by the settings functions and the drawing under
 * settings_mutex_, while the queue has its own mutex. Without a queue nothing is drawn.
 */
#include "client/overlays/candidate_tag_layer.h"

#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "client/backends/tag_labels.h"
#include "client/overlays/candidate_bounds.h"
#include "client/overlays/line_width.h"
#include "client/overlays/tag_bbox_layer.h"
#include "common/logging.h"
#include "common/storage/atomic_file.h"

namespace telmora {

namespace {

// In pixels. The placeholder distance of 6 in pick_handle must stay above this.
constexpr float kHandleReach = 5.0f;

// NaN fails both comparisons, so it is rejected too.
bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }

}  // namespace

CandidateTagLayer::CandidateTagLayer() : logger_(named_logger_or_silent("CandidateTagBbox")) {}

// The pointer must really be a CandidateTagQueue, as the cast cannot check it. The layer does not
// own the queue, which has to outlive its use here; other service names are ignored.
void CandidateTagLayer::provide_service(const std::string& name, void* value) {
    if (name == "candidate_tag_queue") queue_ = static_cast<CandidateTagQueue*>(value);
}

int CandidateTagLayer::line_width() {
    std::lock_guard lock(settings_mutex_);
    return line_width_;
}

int CandidateTagLayer::selected_line_width() {
    std::lock_guard lock(settings_mutex_);
    return selected_line_width_;
}

cv::Scalar CandidateTagLayer::highlight() {
    std::lock_guard lock(settings_mutex_);
    return highlight_draw_;
}

// Takes no lock, because reload_config calls it with settings_mutex_ already held. The label
// colours in colours_ are left as they are.
void CandidateTagLayer::set_default_rest_of_config() {
    logger_->debug("set_default_rest_of_config...");
    line_width_ = 1;
    selected_line_width_ = 2;
    highlight_[0] = 0.0f;
    highlight_[1] = 1.0f;
    highlight_[2] = 0.0f;
    highlight_draw_ = cv::Scalar(0, 255, 0, 0);
}

void CandidateTagLayer::reload_config(const std::string& path) {
    const auto k = static_cast<std::int64_t>(current_tag_labels().size());
    std::lock_guard lock(settings_mutex_);
    // Stored before anything can fail, so that a later change in the popup is saved to this path
    // even when the file is absent or unreadable.
    settings_path_ = path;
    colours_.load_from_tag_bbox_file(path, k, *logger_, nullptr);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        logger_->info("Candidate tag bbox config file not found: {}", path);
        set_default_rest_of_config();
    } else {
        // One missing, mistyped or out-of-range value resets the widths and the highlight
        // together, including those already read, so no half-loaded mix remains.
        try {
            const YAML::Node root = YAML::LoadFile(path);
            line_width_ = clamp_line_width(root["linewidth"].as<int>());
            selected_line_width_ = clamp_line_width(root["selected_linewidth"].as<int>());
            const YAML::Node colour = root["highlight_color"];
            highlight_[0] = colour["red"].as<float>();
            highlight_[1] = colour["green"].as<float>();
            highlight_[2] = colour["blue"].as<float>();
            if (!in_unit_range(highlight_[0]) || !in_unit_range(highlight_[1]) || !in_unit_range(highlight_[2])) {
                logger_->debug("Invalid highlight color");
                throw std::runtime_error("Invalid highlight color");
            }
            // The file and the colour editor use 0 to 1, drawing uses 0 to 255: 0.5 becomes 127.5.
            // highlight_draw_ has to be recomputed whenever highlight_ changes.
            highlight_draw_ = cv::Scalar(highlight_[0] * 255.0, highlight_[1] * 255.0, highlight_[2] * 255.0, 0.0);
        } catch (const std::exception& failure) {
            logger_->error("Failed to load candidate tag bbox config: {}", failure.what());
            set_default_rest_of_config();
        }
    }
    logger_->debug("reload_config: complete");
}

void CandidateTagLayer::save_config(const std::string& path) {
    // The text is built under the lock and written after it is released, so drawing does not wait
    // for the disk. The keys must match those reload_config reads.
    YAML::Emitter out;
    {
        std::lock_guard lock(settings_mutex_);
        out << YAML::BeginMap << YAML::Key << "linewidth" << YAML::Value << line_width_;
        out << YAML::Key << "selected_linewidth" << YAML::Value << selected_line_width_;
        out << YAML::Key << "highlight_color" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "red" << YAML::Value << highlight_[0];
        out << YAML::Key << "green" << YAML::Value << highlight_[1];
        out << YAML::Key << "blue" << YAML::Value << highlight_[2];
        out << YAML::EndMap << YAML::EndMap;
    }
    if (const auto result = write_text_atomically(path, std::string(out.c_str()) + "\n"); !result.ok())
        logger_->error("Failed to save the layer's settings {}: {}", path, result.message());
}

void CandidateTagLayer::show_popup() {
    ImGui::TextUnformatted("Candidate Tag Bounding Box Layer");
    bool changed = false;
    {
        std::lock_guard lock(settings_mutex_);
        // The compound assignment evaluates its right side even when changed is already true; a
        // short-circuiting || would leave out the later widgets.
        changed |= ImGui::SliderInt("Line Width", &line_width_, kMinLineWidth, kMaxLineWidth, "%d");
        changed |= ImGui::SliderInt("Selected Line Width", &selected_line_width_, kMinLineWidth, kMaxLineWidth, "%d");
        if (ImGui::ColorEdit3("Highlight Color", highlight_, ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_NoInputs)) {
            highlight_draw_ = cv::Scalar(highlight_[0] * 255.0, highlight_[1] * 255.0, highlight_[2] * 255.0, 0.0);
            changed = true;
        }
    }
    // Called outside the block above because save_config locks settings_mutex_ itself.
    if (changed) save_config(settings_path_);
}

// Corners are tried before edges, so a corner within reach wins even over a closer edge. For a box
// at (10, 10) of 100 by 50, the point (12, 13) is 3.6 from the corner and gives kTopLeft, though
// the left edge is only 2 away; (60, 13) gives kTop.
CandidateTagLayer::Handle CandidateTagLayer::pick_handle(const cv::Rect2f& r, cv::Point2f p) {
    const std::array<std::pair<Handle, float>, 4> corners = {{
        {Handle::kTopLeft, std::hypot(p.x - r.x, p.y - r.y)},
        {Handle::kBottomRight, std::hypot(p.x - (r.x + r.width), p.y - (r.y + r.height))},
        {Handle::kBottomLeft, std::hypot(p.x - r.x, p.y - (r.y + r.height))},
        {Handle::kTopRight, std::hypot(p.x - (r.x + r.width), p.y - r.y)},
    }};
    // An edge counts only when the point lies within its extent. Otherwise it keeps 6, beyond the
    // reach, and cannot be picked.
    std::array<std::pair<Handle, float>, 4> edges = {{
        {Handle::kTop, 6.0f}, {Handle::kBottom, 6.0f}, {Handle::kLeft, 6.0f}, {Handle::kRight, 6.0f}}};
    if (p.x > r.x && p.x < r.x + r.width) {
        edges[0].second = std::fabs(p.y - r.y);
        edges[1].second = std::fabs(p.y - (r.y + r.height));
    }
    if (p.y > r.y && p.y < r.y + r.height) {
        edges[2].second = std::fabs(p.x - r.x);
        edges[3].second = std::fabs(p.x - (r.x + r.width));
    }
    auto nearest = [](const auto& list) {
        auto best = list[0];
        for (const auto& entry : list) {
            // The strict comparison lets the earlier entry win a tie.
            if (entry.second < best.second) best = entry;
        }
        return best;
    };
    const auto corner = nearest(corners);
    if (corner.second <= kHandleReach) return corner.first;
    const auto edge = nearest(edges);
    if (edge.second <= kHandleReach) return edge.first;
    return Handle::kNone;
}

// Moving the left or top side changes origin and size by opposite amounts, so the opposite side
// stays put: x 10, width 100 and dx 20 give x 30, width 80, right side still at 110. Nothing is
// clamped, and dx 120 gives width -20.
cv::Rect2f CandidateTagLayer::move_handle(const cv::Rect2f& rect, Handle handle, float dx, float dy) {
    cv::Rect2f r = rect;
    switch (handle) {
        case Handle::kTopLeft: r.x += dx; r.y += dy; r.width -= dx; r.height -= dy; break;
        case Handle::kBottomRight: r.width += dx; r.height += dy; break;
        case Handle::kBottomLeft: r.x += dx; r.width -= dx; r.height += dy; break;
        case Handle::kTopRight: r.y += dy; r.height -= dy; r.width += dx; break;
        case Handle::kTop: r.y += dy; r.height -= dy; break;
        case Handle::kBottom: r.height += dy; break;
        case Handle::kLeft: r.x += dx; r.width -= dx; break;
        case Handle::kRight: r.width += dx; break;
        case Handle::kNone: break;
    }
    return r;
}

void CandidateTagLayer::draw_spec(const std::int32_t& direction, const PortalBounds& view, MouseState* mouse,
                                  cv::Mat& canvas, PortalBounds* /*new_bounds*/) {
    if (!queue_) return;
    const auto k = static_cast<std::int64_t>(current_tag_labels().size());
    std::shared_ptr<CandidateTag> target;
    for (std::size_t index = 0;; ++index) {
        std::shared_ptr<CandidateTag> candidate;
        {
            // Locked just long enough to copy the pointer, which keeps the candidate alive if the
            // queue drops it meanwhile. The size is checked again on each pass because the queue
            // may have changed in between.
            std::lock_guard lock(queue_->mutex);
            if (index >= queue_->tags.size()) break;
            candidate = *std::next(queue_->tags.begin(), static_cast<std::ptrdiff_t>(index));
        }
        if (!candidate) continue;
        // A candidate scrolled out of view loses its selection, so it cannot be edited unseen; the
        // count is not taken below zero.
        if (!candidate->bounds.overlaps(view)) {
            if (candidate->selected) {
                candidate->selected = false;
                if (queue_->selected_count > 0) --queue_->selected_count;
            }
            continue;
        }
        const BoxCorners c = bounds_to_pixels(candidate->bounds, view, canvas, direction);
        // With several selected, the last in queue order becomes the target. The minimum and
        // absolute values give pick_handle a rectangle of non-negative size even for reversed
        // bounds.
        if (candidate->selected) {
            target = candidate;
            target_rect_ = cv::Rect2f(std::min(c.near.x, c.far.x), std::min(c.near.y, c.far.y),
                                      std::fabs(c.far.x - c.near.x), std::fabs(c.far.y - c.near.y));
        }
        // Released at the end of each pass, before edit_target takes the same mutex.
        std::lock_guard lock(settings_mutex_);
        draw_box(canvas, c.near, c.far, colours_.draw_colour(candidate->primary_id, k),
                 candidate->selected ? selected_line_width_ : line_width_);
    }
    // The target belongs to this frame: only a selected candidate drawn now can be edited.
    target_ = target;
    if (queue_->edit && mouse && target_) edit_target(direction, view, *mouse, canvas);
}

void CandidateTagLayer::edit_target(const std::int32_t& direction, const PortalBounds& view, MouseState& mouse,
                                    cv::Mat& canvas) {
    // The handle is picked from the press position, not from where the drag has got to, so it
    // stays the same while the box is pulled.
    const ImVec2 press = mouse.press_in_view();
    const cv::Rect2f& r = target_rect_;
    const Handle handle = pick_handle(r, cv::Point2f(press.x, press.y));
    if (handle == Handle::kNone) return;
    std::lock_guard lock(settings_mutex_);
    cv::Point2f centre;
    switch (handle) {
        case Handle::kTopLeft: centre = {r.x, r.y}; break;
        case Handle::kBottomRight: centre = {r.x + r.width, r.y + r.height}; break;
        case Handle::kBottomLeft: centre = {r.x, r.y + r.height}; break;
        case Handle::kTopRight: centre = {r.x + r.width, r.y}; break;
        case Handle::kTop: centre = {(r.x + (r.x + r.width)) / 2, r.y}; break;
        case Handle::kBottom: centre = {(r.x + (r.x + r.width)) / 2, r.y + r.height}; break;
        case Handle::kLeft: centre = {r.x, (r.y + (r.y + r.height)) / 2}; break;
        case Handle::kRight: centre = {r.x + r.width, (r.y + (r.y + r.height)) / 2}; break;
        case Handle::kNone: break;
    }
    cv::circle(canvas, cv::Point(cvRound(centre.x), cvRound(centre.y)), 5, highlight_draw_, 2, cv::LINE_8);
    if (!(mouse.pressed() || mouse.released())) return;
    const ImVec2 d = mouse.drag_delta();
    // A movement under one pixel on both axes counts as a click and leaves the bounds alone.
    if (std::fabs(d.x) < 1.0f && std::fabs(d.y) < 1.0f) return;
    // The delta applies to the unmoved box: the bounds behind target_rect_ are not written here
    // until release, so the preview does not accumulate from frame to frame.
    const cv::Rect2f moved = move_handle(r, handle, d.x, d.y);
    const cv::Rect drawn(cvRound(moved.x), cvRound(moved.y), cvRound(moved.width), cvRound(moved.height));
    // A box turned inside out or rounded to nothing gets no preview, but its release is still
    // stored below.
    if (drawn.width > 0 && drawn.height > 0) {
        cv::rectangle(canvas, drawn, highlight_draw_, selected_line_width_, cv::LINE_AA);
    }
    if (mouse.released()) {
        // Uses the unrounded rectangle with the view, canvas and direction that produced
        // target_rect_, otherwise the box would jump. target_ shares the queue's object, so the
        // queue sees the new bounds at once.
        pixels_to_bounds(moved, view, canvas, direction, target_->bounds);
        // A handle dragged across the opposite edge turns the box inside out; keep
        // every range ordered.
        PortalBounds& b = target_->bounds;
        if (b.time_min > b.time_max) std::swap(b.time_min, b.time_max);
        if (b.freq_min > b.freq_max) std::swap(b.freq_min, b.freq_max);
    }
}

}  // namespace telmora
