/*
 * Saves accepted candidates one at a time on a worker thread that is started on demand. Accepting
 * queues a deep copy and starts the worker if none is running; the worker takes candidates from
 * the front, has each assembled, rendered and stored, and files it as saved or failed with its
 * outcome, until the queue is empty or the handler stops. The mutex is released while a tag is
 * being saved, so callers can ask for counts and results meanwhile. The display areas, the
 * assembler and the renderer are reused from tag to tag.
 */
#include "client/overlays/accept_tag_handler.h"

#include <exception>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/overlays/accepted_tag_saving.h"
#include "client/overlays/axes_layer.h"
#include "client/overlays/shareable_tag_path.h"
#include "client/portal/view_fitting.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/storage/atomic_file.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

void AcceptTagHandler::mark_for_drawing(DisplayArea& area, std::int32_t colormap) {
    // The colour map and both flags change under the area's own mutex, so a reader that holds it
    // sees all three together.
    std::lock_guard lock(area.mutex);
    area.colormap = colormap;
    area.redraw = true;
    area.recolour = true;
}

AcceptTagHandler::AcceptTagHandler(std::shared_ptr<BaseBackendClient> backend,
                                   const std::shared_ptr<TelCollection>& collection)
    : logger_(named_logger_or_silent("CandidateTagQueue")),
      backend_(std::move(backend)),
      collection_id_(collection->get_basename()),
      handler_uuid_(generate_uuid()) {
    // The size is empty at first; save_one sets the real one before each extraction.
    assembler_ = std::make_unique<TMSAssembler>(backend_, collection_id_, cv::Size(0, 0), handler_uuid_ + "tagger");
    renderer_ = std::make_unique<OverlayRenderer>(backend_, collection, nullptr, OverlayRenderer::RawData::kNone);
    config_ = Config::config_struct();
    picture_area_ = std::make_shared<DisplayArea>(picture_size_, picture_size_);
    thumbnail_area_ = std::make_shared<DisplayArea>(thumbnail_size_, thumbnail_size_);
    single_layer_ = std::make_shared<SingleCandidateTagLayer>();
    renderer_->add_overlay(single_layer_);
    renderer_->reload_config();
    // Everything is hidden first, the layer just added included, and then two layers are switched
    // on, so whatever else the renderer brings along stays out of tag pictures.
    for (const auto& [id, overlay] : renderer_->overlay_map()) renderer_->set_layer_visible(id, false);
    renderer_->set_layer_visible("com.telmora.axes", true);
    // Tag pictures show the bare axes.
    if (const auto axes = renderer_->overlay_map().find("com.telmora.axes"); axes != renderer_->overlay_map().end()) {
        if (auto* layer = dynamic_cast<AxesLayer*>(axes->second.get())) layer->set_titles_shown(false);
    }
    renderer_->set_layer_visible("com.telmora.single_candidate_tag", true);
}

AcceptTagHandler::~AcceptTagHandler() {
    {
        std::lock_guard lock(mutex_);
        // The worker looks at this only between tags: candidates still pending are dropped
        // unsaved, and an accept that takes the lock after this starts no worker.
        stop_ = true;
    }
    // Ends a wait for tiles that may never come; that tag fails.
    assembler_->request_stop();
    // The worker uses the assembler, so it has to end before the assembler is joined.
    if (worker_.joinable()) worker_.join();
    assembler_->join();
}

void AcceptTagHandler::reload_config() {
    auto config = Config::config_struct();
    assembler_->reload_config();
    std::lock_guard lock(mutex_);
    // Only the pointer is replaced: a save that has already taken its configuration reads the old
    // one to its end.
    config_ = std::move(config);
}

std::shared_ptr<CandidateTag> AcceptTagHandler::copy_of(const CandidateTag& candidate) {
    auto copy = std::make_shared<CandidateTag>(candidate);
    // Copying a cv::Mat shares its pixels, so without the clone later edits of the caller's mask
    // would show up in the queued copy.
    copy->mask = candidate.mask.clone();
    return copy;
}

void AcceptTagHandler::accept(std::shared_ptr<CandidateTag> tag) {
    if (!tag) return;
    auto copy = copy_of(*tag);
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(copy));
        if (running_ || stop_) return;
        running_ = true;
        // A thread that has finished but was not joined is still joinable, and assigning over a
        // joinable std::thread terminates the program. The old handle is therefore taken out here
        // and joined below.
        previous = std::move(worker_);
    }
    // The previous worker has cleared running, so it is ending or gone.
    if (previous.joinable()) previous.join();
    // The new thread's first step takes this same mutex, so it cannot finish, and let a later
    // accept look for its handle, before the handle is stored.
    std::lock_guard lock(mutex_);
    worker_ = std::thread([this] { save_worker(); });
}

std::shared_ptr<CandidateTag> AcceptTagHandler::pop_saved() {
    std::lock_guard lock(mutex_);
    if (saved_.empty()) return nullptr;
    auto tag = saved_.front();
    saved_.pop_front();
    return tag;
}

std::shared_ptr<CandidateTag> AcceptTagHandler::pop_failed() {
    std::lock_guard lock(mutex_);
    if (failed_.empty()) return nullptr;
    auto tag = failed_.front();
    failed_.pop_front();
    return tag;
}

std::int64_t AcceptTagHandler::num_left() {
    std::lock_guard lock(mutex_);
    // After the last tag is filed this still reads 1 until the worker finds the queue empty, so at
    // 0 every result is already in its list.
    return static_cast<std::int64_t>(pending_.size()) + (running_ ? 1 : 0);
}

std::int64_t AcceptTagHandler::num_saved() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(saved_.size());
}

std::int64_t AcceptTagHandler::num_failed() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(failed_.size());
}

std::optional<std::string> AcceptTagHandler::outcome(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    const auto found = outcomes_.find(uuid);
    if (found == outcomes_.end()) return std::nullopt;
    return found->second;
}

cv::Mat AcceptTagHandler::picture() {
    std::lock_guard lock(mutex_);
    return picture_.clone();
}

void AcceptTagHandler::save_worker() {
    for (;;) {
        std::shared_ptr<CandidateTag> candidate;
        {
            std::lock_guard lock(mutex_);
            if (stop_ || pending_.empty()) {
                running_ = false;
                return;
            }
            candidate = pending_.front();
            pending_.pop_front();
        }
        std::string failure;
        // An exception leaving a thread's function would end the program, so it becomes the
        // failure text of this one tag and the loop goes on.
        try {
            failure = save_one(*candidate);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) logger_->error("Tag {} could not be saved: {}", candidate->uuid, failure);
        std::lock_guard lock(mutex_);
        // Recorded before the pointer is moved into a list below; a uuid that is accepted again
        // keeps the later outcome.
        outcomes_[candidate->uuid] = failure;
        (failure.empty() ? saved_ : failed_).push_back(std::move(candidate));
    }
}

// Missing data for the view or the thumbnail, or a backend that does not store the tag, fails the
// save. Trouble with encoding or writing the picture file is only logged, and the tag is still
// stored.
std::string AcceptTagHandler::save_one(const CandidateTag& c) {
    auto tag = std::make_shared<Tag>(c.uuid, backend_->name, collection_id_, c.bounds, c.primary_id, c.secondary_id,
                                     c.username, c.description, now_ms());
    tag->view_bounds = c.view_bounds;
    tag->time_direction = c.time_direction;
    tag->candidate_image = c.mask.clone();
    if (c.mask.empty()) return "the candidate has no picture size";

    std::shared_ptr<const ConfigStruct> config;
    {
        std::lock_guard lock(mutex_);
        config = config_;
    }
    const std::int32_t colormap = config->client.portal.colormap;
    // The assembler warps the data in the portal's direction: the axes and the box are
    // drawn in the same one, in the picture and in the thumbnail.
    const std::int32_t direction = assembler_->time_direction();
    picture_size_ = c.mask.size();
    picture_area_->time_direction = direction;
    // The assembler still has the thumbnail's size from the previous tag, so the size is set anew
    // before the data is extracted.
    assembler_->set_display_size(picture_size_.width, picture_size_.height);
    picture_area_->clear_image(picture_size_);
    picture_area_->prepare_gradient(picture_size_);
    assembler_->request_portal_bounds(c.view_bounds);
    if (!assembler_->extract_when_available(c.view_bounds, picture_area_) || !picture_area_->has_data) {
        return "no data for the tag's view";
    }
    // The display area is reused for the next tag: the tag keeps copies.
    tag->spectrum = picture_area_->spectrum.clone();
    tag->mask = picture_area_->mask.clone();
    mark_for_drawing(*picture_area_, colormap);

    // The layer keeps this candidate for the thumbnail's rendering further down as well.
    single_layer_->set_candidate_tag(std::make_shared<CandidateTag>(c));
    renderer_->render(picture_area_, nullptr, nullptr);
    renderer_->render_psd(picture_area_, nullptr, nullptr);
    cv::Mat picture;
    // The two images are stacked, which needs them to have equal width and type.
    cv::vconcat(*renderer_->spec_image(), *renderer_->psd_image(), picture);
    // OpenCV's encoder expects blue-green-red order.
    cv::cvtColor(picture, picture, cv::COLOR_RGBA2BGR);
    {
        std::lock_guard lock(mutex_);
        picture_ = picture;
    }
    const std::string path = shareable_tag_path(*config, tag->uuid).string();
    std::vector<std::uint8_t> png;
    bool encoded = false;
    try {
        encoded = cv::imencode(".png", picture, png);
    } catch (const cv::Exception& error) {
        logger_->error("Tag picture {} could not be encoded: {}", path, error.what());
    }
    if (encoded) {
        if (const auto result = write_file_atomically(path, png); !result.ok())
            logger_->error("Tag picture {} could not be written: {}", path, result.message());
    } else {
        logger_->error("Tag picture {} could not be encoded", path);
    }

    thumbnail_area_->time_direction = direction;
    // The view is the one requested above, only extracted at a smaller size, so no second portal
    // request is made.
    assembler_->set_display_size(thumbnail_size_.width, thumbnail_size_.height);
    if (!assembler_->extract_when_available(tag->view_bounds, thumbnail_area_) || !thumbnail_area_->has_data) {
        return "no data for the tag's thumbnail";
    }
    mark_for_drawing(*thumbnail_area_, colormap);
    renderer_->render(thumbnail_area_, nullptr, nullptr);
    tag->thumbnail = renderer_->spec_image()->clone();
    // The tag reaches a backend only here, so one that failed earlier is stored nowhere.
    return save_accepted_tag(tag, *backend_, *logger_);
}

}  // namespace telmora
