/*
 * Outlines one candidate's box on the canvas it is given, in the colour of the candidate's primary
 * label. Colours and line width arrive through reload_config and the candidate through
 * set_candidate_tag; draw_spec reads all three under settings_mutex_, so a reload or a swap cannot
 * happen in the middle of a draw. Until a candidate is set, the canvas stays untouched.
 */
#include "client/overlays/single_candidate_tag_layer.h"

#include "client/backends/tag_labels.h"
#include "client/overlays/candidate_bounds.h"
#include "client/overlays/tag_bbox_layer.h"
#include "common/logging.h"

namespace telmora {

SingleCandidateTagLayer::SingleCandidateTagLayer() : logger_(named_logger_or_silent("SingleCandidateTagBbox")) {}

void SingleCandidateTagLayer::reload_config(const std::string& path) {
    const auto k = static_cast<std::int64_t>(current_tag_labels().size());
    std::lock_guard lock(settings_mutex_);
    colours_.load_from_tag_bbox_file(path, k, *logger_, &line_width_);
}

void SingleCandidateTagLayer::set_candidate_tag(std::shared_ptr<CandidateTag> candidate) {
    std::lock_guard lock(settings_mutex_);
    candidate_ = std::move(candidate);
}

int SingleCandidateTagLayer::line_width() {
    std::lock_guard lock(settings_mutex_);
    return line_width_;
}

void SingleCandidateTagLayer::draw_spec(const std::int32_t& direction, const PortalBounds& view, MouseState* /*mouse*/,
                                        cv::Mat& canvas, PortalBounds* /*new_bounds*/) {
    const auto k = static_cast<std::int64_t>(current_tag_labels().size());
    std::lock_guard lock(settings_mutex_);
    if (!candidate_) return;
    // A candidate that misses the view is logged and skipped before any conversion to pixels.
    if (!candidate_->bounds.overlaps(view)) {
        logger_->warn("Tag is not in the bounds");
        return;
    }
    const BoxCorners c = bounds_to_pixels(candidate_->bounds, view, canvas, direction);
    draw_box(canvas, c.near, c.far, colours_.draw_colour(candidate_->primary_id, k), line_width_);
}

}  // namespace telmora
