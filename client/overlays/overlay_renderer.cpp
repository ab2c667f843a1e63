/*
 * Files the overlays, starts them with their services, and then draws each frame in two passes
 * that share images_. The spectrogram pass comes first because it also renders the PSD picture
 * that render_psd finishes. In each pass the active tool draws and may propose bounds, the layers
 * draw at the resulting bounds, and both canvases are laid over the picture. warp_source_ and the
 * two warp matrices carry a pending gesture from one pass to the other, so both views preview it.
 * Candidates sent by tools wait in candidate_tags_ and are reviewed at the end of the spectrogram
 * pass; while they are edited, the tool rests.
 */
#include "client/overlays/overlay_renderer.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>

#include <imgui.h>
#include <opencv2/imgproc.hpp>

#include "client/backends/aws_backend_client.h"
#include "client/backends/tel_backend.h"
#include "client/overlays/builtin_overlays.h"
#include "client/overlays/candidate_tag_review.h"
#include "client/overlays/canvas_compose.h"
#include "client/overlays/overlay_id.h"
#include "client/overlays/view_warp.h"
#include "client/frontend/iq_proc_sinks/iq_proc_handler.h"
#include "client/portal/colormap_lut.h"
#include "client/portal/display_render.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// The capitals and the space keep this apart from every id that is_valid_overlay_id accepts, so no
// plug-in can be mistaken for the edit mode.
constexpr const char* kEditTagsId = "Edit Tags";
constexpr double kClippedEdgeAge = 3.0;

std::shared_ptr<spdlog::logger> renderer_logger(const std::string& child) {
    try {
        return get_child_logger("OverlayRenderer", child);
    } catch (const std::exception&) {
        // Without the program's loggers (tools, tests) the renderer stays quiet.
        return named_logger_or_silent("OverlayRenderer");
    }
}

// Opens the review window over the portal's PSD view, the part of the portal that the
// review does not need: the controls, the spectrogram with its candidates and the
// windows beside the portal stay in sight. Called while the portal's window is current
// and its cursor stands at the spectrogram's top-left corner.
void place_candidate_review(cv::Size spectrogram, std::int32_t direction) {
    // Read before the review window begins, since these values belong to the window that is
    // current now. With the corner at (100, 50), an 800 x 400 spectrogram and a spacing of (8, 4),
    // the review opens at (100, 454) for a vertical time axis and at (908, 50) otherwise.
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    const auto width = static_cast<float>(spectrogram.width);
    const auto height = static_cast<float>(spectrogram.height);
    const ImVec2 psd = TimeDirection::is_vertical(direction) ? ImVec2(corner.x, corner.y + height + spacing.y)
                                                             : ImVec2(corner.x + width + spacing.x, corner.y);
    // Both settings apply to the next ImGui::Begin, so no other window may be opened in between.
    // The "appearing" condition leaves the user free to move and resize the window while it stays
    // open.
    ImGui::SetNextWindowPos(psd, ImGuiCond_Appearing);
    ImGui::SetNextWindowSize(ImVec2(width, height), ImGuiCond_Appearing);
}

}  // namespace

OverlayRenderer::OverlayRenderer(std::shared_ptr<BaseBackendClient> backend,
                                 const std::shared_ptr<TelCollection>& collection,
                                 AcceptTagHandlerIface* accept_handler, RawData raw_data)
    : OverlayRenderer(std::move(backend), collection, accept_handler, PluginFactories::instance().factories(),
                      raw_data) {}

OverlayRenderer::OverlayRenderer(std::shared_ptr<BaseBackendClient> backend,
                                 const std::shared_ptr<TelCollection>& collection,
                                 AcceptTagHandlerIface* accept_handler,
                                 const std::vector<PluginFactories::Factory>& plugin_factories,
                                 RawData raw_data)
    : backend_(std::move(backend)),
      collection_id_(collection->get_basename()),
      config_(Config::config_struct()),
      spec_warp_(cv::Mat::eye(2, 3, CV_32F)),
      psd_warp_(cv::Mat::eye(2, 3, CV_32F)),
      accept_handler_(accept_handler),
      candidate_review_(show_candidate_tags) {
    iq_enabled_ = backend_->iq_enabled(collection_id_);
    // Every edge starts as if clipped three seconds ago, not just now: at GUI time 10 the entries
    // are 7, and without a GUI they are -3.
    clipped_edge_times_.fill(gui_time() - kClippedEdgeAge);
    // Has to precede reload_config, which logs in its first statement.
    logger_ = renderer_logger(backend_->name + collection_id_);
    reload_config();
    if (iq_enabled_ && raw_data == RawData::kProcess) {
        try {
            iq_proc_handler_ = std::make_shared<IQProcHandler>(backend_, collection);
        } catch (const std::exception& e) {
            // The view still works without raw-data processing.
            logger_->error("Raw-data processing of {} is unavailable: {}", collection_id_, e.what());
        }
    }

    // Built-in overlays are filed before the plug-ins, so a plug-in that asks for one of their ids
    // finds it taken.
    for (auto& overlay : make_builtin_overlays()) {
        const std::string id = overlay->id();
        if (!overlay->is_tool()) visible_layers_[id] = true;
        overlays_[id] = std::move(overlay);
    }
    // If there is no zoom-in tool, current_tool_ stays null and both passes skip the tool step.
    if (auto zoom_in = overlays_.find(kZoomInToolId); zoom_in != overlays_.end()) current_tool_ = zoom_in->second;
    file_plugin_overlays(plugin_factories);
    // Comes last, so that built-in and plug-in overlays alike get their services and their start
    // call.
    start_overlays();
}

OverlayRenderer::~OverlayRenderer() {
    // The handler is handed out as a shared pointer, so dropping this reference need not destroy
    // it. Its work is therefore ended explicitly, and the stop request precedes the join, which
    // could otherwise wait for work that was never told to end.
    if (iq_proc_handler_) {
        iq_proc_handler_->request_stop();
        iq_proc_handler_->join();
        iq_proc_handler_.reset();
    }
}

// Takes in one overlay per factory. A plug-in that fails any step is logged and skipped, its
// overlay is released when the loop variable goes out of scope, and the next factory still gets
// its turn.
void OverlayRenderer::file_plugin_overlays(const std::vector<PluginFactories::Factory>& plugin_factories) {
    for (const auto factory : plugin_factories) {
        OverlayPtr overlay;
        try {
            overlay.reset(factory());
        } catch (const std::exception& e) {
            logger_->warn("Overlay plugin failed to create its overlay: {}", e.what());
            continue;
        } catch (...) {
            // A plug-in may throw something that is not a std::exception; without this branch it
            // would escape from the renderer's constructor.
            logger_->warn("Overlay plugin failed to create its overlay: {}", "unknown exception");
            continue;
        }
        if (!overlay) {
            logger_->warn("Overlay plugin created no overlay");
            continue;
        }
        std::string id;
        bool is_tool = false;
        // guarded needs an id for its log line and none is known yet, hence a try block of its
        // own.
        try {
            const char* text = overlay->id();
            // A std::string cannot be built from a null pointer, so a null id is replaced before
            // the form check. The copy also frees the later steps from the plug-in's own text.
            id = text != nullptr ? text : "";
            is_tool = overlay->is_tool();
        } catch (...) {
            logger_->warn("Overlay plugin overlay refused: its id cannot be read");
            continue;
        }
        if (!is_valid_overlay_id(id)) {
            logger_->warn("Overlay plugin overlay refused: id {} is not of the form com.example.name", id);
            continue;
        }
        if (overlays_.count(id) != 0) {
            logger_->warn("Overlay plugin overlay refused: id {} is taken", id);
            continue;
        }
        // A plug-in's layer starts visible, unlike one filed through add_overlay.
        if (!is_tool) visible_layers_[id] = true;
        overlays_[id] = std::move(overlay);
    }
}

// Gives each overlay the services it asks for and then starts it. The results of guarded are not
// looked at: an overlay that throws in required_services gets no service, and one that throws in
// provide_service lacks that one, yet start is called in both cases.
void OverlayRenderer::start_overlays() {
    for (const auto& [id, overlay] : overlays_) {
        std::vector<std::string> services;
        guarded(id, "required_services", [&] { services = overlay->required_services(); });
        for (const std::string& name : services) {
            if (name == telmora_plugins::kServiceCollectId) {
                // The overlay receives a pointer it could write through, so it gets a copy that
                // lives for this call and collection_id_ stays untouched.
                std::string collection_id = collection_id_;
                guarded(id, "provide_service", [&] { overlay->provide_service(name, &collection_id); });
            } else if (name == telmora_plugins::kServiceBackend) {
                // Passes the address of the shared pointer itself, not of the client, so that the
                // overlay can copy it and share ownership.
                guarded(id, "provide_service", [&] { overlay->provide_service(name, &backend_); });
            } else if (name == telmora_plugins::kServiceTagSender) {
                // The conversion must happen before the pointer becomes void*. The overlay casts
                // it back to CandidateTagSenderIface*, and that is valid only if exactly this base
                // pointer went in.
                auto* sender = static_cast<CandidateTagSenderIface*>(this);
                guarded(id, "provide_service", [&] { overlay->provide_service(name, sender); });
            } else if (name == telmora_plugins::kServiceCandidateTagQueue) {
                guarded(id, "provide_service", [&] { overlay->provide_service(name, &candidate_tags_); });
            } else {
                logger_->warn("Unknown extra field: {}", name);
            }
        }
        guarded(id, "start", [&] { overlay->start(); });
    }
}

// Shields the renderer from a throwing overlay. Whatever the call did before it threw stays in
// effect, so a half-drawn canvas is still composed into the picture.
bool OverlayRenderer::guarded(const std::string& id, const char* what, const std::function<void()>& call) {
    std::string failure;
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // insert reports true only for a new key. A layer that throws in draw_spec in 60 frames is
    // logged once under "id/draw_spec"; if it also fails in draw_psd, that is a second key and a
    // second line. Keys are kept for the renderer's lifetime.
    if (reported_failures_.insert(id + "/" + what).second) {
        logger_->error("Overlay {} failed in {}: {} (further failures of this call are not logged)", id, what,
                       failure);
    }
    return false;
}

void OverlayRenderer::send_candidate_tag(const PortalBounds& bounds, const PortalBounds& view_bounds,
                                         const std::int32_t& direction, const cv::Mat& mask,
                                         std::int64_t primary_id, std::int64_t secondary_id) {
    candidate_tags_.push(make_candidate_tag(bounds, view_bounds, direction, mask, primary_id, secondary_id));
}

void OverlayRenderer::send_described_candidate_tag(const PortalBounds& bounds, const PortalBounds& view_bounds,
                                                   std::int32_t direction, const cv::Mat& mask,
                                                   const std::string& description) {
    auto tag = make_candidate_tag(bounds, view_bounds, direction, mask, 0, 0);
    // Set before the push, so that no reader of the queue meets the tag without its text.
    tag->description = description;
    candidate_tags_.push(std::move(tag));
}

// Fills what both kinds of candidate have in common, including the source names that let a
// candidate stand apart from this renderer. It only builds the tag; the callers queue it.
std::shared_ptr<CandidateTag> OverlayRenderer::make_candidate_tag(const PortalBounds& bounds,
                                                                  const PortalBounds& view_bounds,
                                                                  std::int32_t direction, const cv::Mat& mask,
                                                                  std::int64_t primary_id,
                                                                  std::int64_t secondary_id) const {
    auto tag = std::make_shared<CandidateTag>();
    tag->uuid = generate_uuid();
    tag->primary_id = primary_id;
    tag->secondary_id = secondary_id;
    tag->bounds = bounds;
    tag->view_bounds = view_bounds;
    tag->time_direction = direction;
    // The caller may reuse its matrix for the next frame.
    tag->mask = mask.clone();
    tag->backend = backend_->name;
    tag->collect_id = collection_id_;
    {
        // tel_backend is shared beyond this class, so the null test and the use happen under one
        // lock. Without that backend the username keeps its default, and the candidate is made all
        // the same.
        std::lock_guard lock(tel_backend_mutex);
        if (tel_backend) tag->username = tel_backend->get_username();
    }
    return tag;
}

void OverlayRenderer::add_overlay(OverlayPtr overlay) {
    const std::string id = overlay->id();
    if (!overlay->is_tool()) visible_layers_[id] = false;
    overlays_[id] = std::move(overlay);
}

void OverlayRenderer::set_tool(const std::string& id) {
    const auto it = overlays_.find(id);
    if (it == overlays_.end()) {
        logger_->debug("Unknown tool: {}", id);
        return;
    }
    // Shares ownership, so the active tool stays alive even if add_overlay later files another
    // overlay under its id.
    current_tool_ = it->second;
}

bool OverlayRenderer::is_layer_visible(const std::string& id) const {
    const auto it = visible_layers_.find(id);
    if (it == visible_layers_.end()) {
        logger_->debug("Unknown layer: {}", id);
        // An unknown layer and a hidden one give the same answer; only the log tells them apart.
        return false;
    }
    return it->second;
}

void OverlayRenderer::set_layer_visible(const std::string& id, bool visible) {
    const auto it = visible_layers_.find(id);
    if (it == visible_layers_.end()) {
        logger_->debug("Unknown layer: {}", id);
        return;
    }
    it->second = visible;
}

// The answer starts as false and is changed only by a completed call, so a tool that throws stays
// selected.
bool OverlayRenderer::deselect_on_knob_change() {
    if (!current_tool_) return false;
    bool deselect = false;
    const std::string id = current_tool_->id();
    // is_tool is asked first because set_tool accepts any filed overlay.
    guarded(id, "deselect_on_knob_change",
            [&] { deselect = current_tool_->is_tool() && current_tool_->deselect_on_knob_change(); });
    return deselect;
}

std::string OverlayRenderer::active_tool_id() const {
    // Editing hides the selected tool without forgetting it: once the flag is cleared,
    // current_tool_ is reported and drawn again.
    if (candidate_tags_.edit) return kEditTagsId;
    return current_tool_ ? std::string(current_tool_->id()) : std::string();
}

void OverlayRenderer::note_clipped_edge(int code) {
    // The range test comes before the cast, since a negative code would turn into a huge index.
    if (code < 0 || code >= static_cast<int>(clipped_edge_times_.size())) return;
    clipped_edge_times_[static_cast<std::size_t>(code)] = gui_time();
}

double OverlayRenderer::clipped_edge_time(int code) const {
    if (code < 0 || code >= static_cast<int>(clipped_edge_times_.size())) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return clipped_edge_times_[static_cast<std::size_t>(code)];
}

cv::Mat* OverlayRenderer::spec_image() {
    std::lock_guard lock(images_.spectrogram_output_mutex);
    // Points at a member, so the address holds for the renderer's lifetime. Its pixel buffer does
    // not: warp_in_place swaps it and a resize replaces it, so keep the Mat pointer and not a data
    // pointer.
    return &images_.spectrogram_output;
}

cv::Mat* OverlayRenderer::psd_image() {
    std::lock_guard lock(images_.psd_output_mutex);
    return &images_.psd_output;
}

PortalBounds OverlayRenderer::psd_bounds() {
    std::lock_guard lock(images_.psd_output_mutex);
    return images_.psd_bounds;
}

fs::path OverlayRenderer::settings_folder() const {
    return fs::path(config_->share_path) / "plugins" / "explorer" / "overlay" / "config";
}

void OverlayRenderer::reload_config() {
    logger_->debug("OverlayRenderer::reload_config: Reloading config");
    const fs::path folder = settings_folder();
    std::error_code error;
    // The overload with an error code does not throw, and a folder that already exists is no
    // error.
    fs::create_directories(folder, error);
    if (error) {
        logger_->error("Overlay settings folder {} cannot be created: {}; overlays keep their settings",
                       folder.string(), error.message());
    } else {
        for (const auto& [id, overlay] : overlays_) {
            // Only a well-formed id may name a file in the settings folder.
            if (!is_valid_overlay_id(id)) {
                // Plug-in ids were checked when they were filed, but add_overlay takes an id as it
                // comes, so the form is tested again before it becomes part of a path.
                logger_->warn("Overlay {} has no settings file: its id is not of the form com.example.name", id);
                continue;
            }
            // The id "com.telmora.zoom_in" gives "com.telmora.zoom_in.yaml" in the settings
            // folder.
            const std::string path = (folder / (id + ".yaml")).string();
            guarded(id, "reload_config", [&] { overlay->reload_config(path); });
        }
    }
    // Still null during the constructor's own call, which comes before the handler is made. A
    // folder that could not be created does not keep the handler from reloading.
    if (iq_proc_handler_) iq_proc_handler_->reload_config();
}

// Renders both pictures from the area, then finishes the spectrogram. The tool goes before the
// layers because its proposed bounds decide where they draw. The spectrogram picture stays locked
// from the first warp to the end of the review window.
void OverlayRenderer::render(const std::shared_ptr<DisplayArea>& area, MouseState* mouse,
                             PortalBounds* new_bounds) {
    logger_->trace("render: Rendering overlay");
    bool recolour = false;
    {
        std::lock_guard lock(area->mutex);
        recolour = area->recolour;
    }
    // The table is rebuilt only when a recolour is asked for or none exists yet; other frames
    // reuse it.
    if (recolour || colour_lut_.empty()) colour_lut_ = make_colormap_lut(area->colormap);
    render_display_area(area, colour_lut_, images_);

    std::lock_guard lock(images_.spectrogram_output_mutex);
    cv::Mat& image = images_.spectrogram_output;
    // Without a picture the frame ends here, with the tool, the layers and the review left out.
    if (image.empty()) return;
    // The PSD pass runs after this one, so spec_warp_ comes from the previous frame's PSD gesture
    // and this view follows one frame behind.
    if (warp_source_ == kFromPsd) warp_in_place(image, spec_warp_, spec_scratch_);

    // create keeps the old buffer when size and type are unchanged, so last frame's drawing is
    // still in it and has to be cleared.
    spec_tool_canvas_.create(image.size(), image.type());
    spec_tool_canvas_.setTo(cv::Scalar::all(0));
    spec_layer_canvas_.create(image.size(), image.type());
    // A fresh working copy for each pass: the tool proposes bounds by changing it, and the
    // comparison with the area's bounds below finds the proposal.
    tool_bounds_ = area->bounds;
    bool changed = false;
    const std::int32_t direction = area->time_direction;

    if (!candidate_tags_.edit && current_tool_) {
        guarded(current_tool_->id(), "draw_spec",
                [&] { current_tool_->draw_spec(direction, area->bounds, mouse, spec_tool_canvas_, &tool_bounds_); });
        // Without new_bounds the caller takes no proposals, so a change made by the tool neither
        // warps the picture nor moves the layers.
        if (new_bounds != nullptr && tool_bounds_ != area->bounds) {
            changed = true;
            // Set before the warp call, which looks at the source to decide whether to act. Only
            // the picture is warped; the tool's canvas keeps its place under the mouse.
            warp_source_ = kFromSpectrogram;
            calc_warp(area->bounds, tool_bounds_);
            warp_spec_image(true);
            // Until the release the gesture is a preview only, and the caller's bounds stay as
            // they are.
            if (mouse != nullptr && mouse->released()) {
                *new_bounds = tool_bounds_;
                // Ends the preview before the PSD pass of this frame; otherwise later passes would
                // go on applying this matrix to pictures drawn for the new bounds.
                warp_source_ = kNoPreview;
            }
        }
    }
    spec_layer_canvas_.setTo(cv::Scalar::all(0));
    // During a gesture the layers draw straight at the proposed bounds. They must not be warped as
    // well, or they would be shifted twice.
    draw_layers(true, direction, changed ? tool_bounds_ : area->bounds, mouse, spec_layer_canvas_);
    compose(image, spec_layer_canvas_, spec_tool_canvas_);

    if (candidate_tags_.empty()) {
        // With nothing left to edit the mode is switched off here; the tool steps of both passes
        // would otherwise stay skipped.
        candidate_tags_.edit = false;
    } else if (candidate_review_ && ImGui::GetCurrentContext() != nullptr) {
        // Drawn by the renderers of the GUI; a renderer without a GUI context has none.
        place_candidate_review(image.size(), area->time_direction);
        // The review may change the queue through the renderer it is given. ImGui requires End
        // after Begin even when Begin returns false, so End stands outside the condition.
        if (ImGui::Begin("Candidate Tags")) candidate_review_(*this);
        ImGui::End();
    }
}

// Finishes the PSD picture that render made, so it has to follow render in the same frame. It
// mirrors that pass, except that the power axis may differ from the colour range.
void OverlayRenderer::render_psd(const std::shared_ptr<DisplayArea>& area, MouseState* mouse,
                                 PortalBounds* new_bounds) {
    std::lock_guard lock(images_.psd_output_mutex);
    cv::Mat& image = images_.psd_output;
    if (image.empty()) return;
    // The spectrogram pass has already run, so this matrix belongs to the gesture of the current
    // frame and both views move together.
    if (warp_source_ == kFromSpectrogram) warp_in_place(image, psd_warp_, psd_scratch_);

    psd_tool_canvas_.create(image.size(), image.type());
    psd_tool_canvas_.setTo(cv::Scalar::all(0));
    psd_layer_canvas_.create(image.size(), image.type());
    // Tools and layers work in the PSD's own power axis; gestures over a PSD with a range
    // of its own move and zoom frequency only, and leave the colour range as it is.
    const PortalBounds shown = images_.psd_bounds;
    const bool own_range = !area->psd_follows_colour_range;
    tool_bounds_ = shown;
    bool changed = false;
    const std::int32_t direction = area->time_direction;

    if (!candidate_tags_.edit && current_tool_) {
        guarded(current_tool_->id(), "draw_psd",
                [&] { current_tool_->draw_psd(direction, shown, mouse, psd_tool_canvas_, &tool_bounds_); });
        // Undoes a power change before the comparison, so a gesture along the power axis alone
        // counts as no change. If the PSD shows -90 to -20 and the tool proposes -70 to -40, the
        // bounds return to -90 to -20 and only frequency can still differ.
        if (own_range) {
            tool_bounds_.power_min = shown.power_min;
            tool_bounds_.power_max = shown.power_max;
        }
        if (new_bounds != nullptr && tool_bounds_ != shown) {
            changed = true;
            warp_source_ = kFromPsd;
            calc_warp(shown, tool_bounds_);
            warp_psd_image(true);
            if (mouse != nullptr && mouse->released()) {
                *new_bounds = tool_bounds_;
                // The PSD's fitted range must not leak into the view. With a colour range of -80
                // to -30, the caller gets -80 to -30 back and not the -90 to -20 that the PSD
                // shows.
                if (own_range) {
                    new_bounds->power_min = area->bounds.power_min;
                    new_bounds->power_max = area->bounds.power_max;
                }
                // The spectrogram has already been warped for this frame; the next one has to
                // start from an unwarped picture.
                warp_source_ = kNoPreview;
            }
        }
    }
    psd_layer_canvas_.setTo(cv::Scalar::all(0));
    draw_layers(false, direction, changed ? tool_bounds_ : shown, mouse, psd_layer_canvas_);
    compose(image, psd_layer_canvas_, psd_tool_canvas_);
}

// Layers share one canvas and are drawn in the order of their ids, so a later id covers an earlier
// one where both draw. They get a null new_bounds and so cannot propose a zoom or pan.
void OverlayRenderer::draw_layers(bool spectrogram, std::int32_t direction, const PortalBounds& bounds,
                                  MouseState* mouse, cv::Mat& canvas) {
    for (const auto& [id, overlay] : overlays_) {
        if (overlay->is_tool()) continue;
        const auto visible = visible_layers_.find(id);
        if (visible == visible_layers_.end()) {
            logger_->debug("layer {} not found in visible_layers", id);
            continue;
        }
        if (!visible->second) continue;
        if (spectrogram) {
            guarded(id, "draw_spec", [&] { overlay->draw_spec(direction, bounds, mouse, canvas, nullptr); });
        } else {
            guarded(id, "draw_psd", [&] { overlay->draw_psd(direction, bounds, mouse, canvas, nullptr); });
        }
    }
}

void OverlayRenderer::compose(cv::Mat& image, const cv::Mat& layer_canvas, const cv::Mat& tool_canvas) {
    // Tool drawings lie above layer drawings.
    draw_canvas_over(image, layer_canvas);
    draw_canvas_over(image, tool_canvas);
}

// Makes both matrices from the same pair of bounds, whichever view the gesture is in, so that the
// other view can follow. Sizes and direction come from images_, so the pictures must have been
// rendered first.
void OverlayRenderer::calc_warp(const PortalBounds& old_bounds, const PortalBounds& new_bounds) {
    spec_warp_ = spectrogram_warp(old_bounds, new_bounds, images_.time_direction, images_.spectrogram_output.size());
    psd_warp_ = psd_warp(old_bounds, new_bounds, images_.time_direction, images_.psd_output.size());
}

// A gesture in this view warps its picture only when the caller says it is ready; one in the PSD
// view warps it regardless. With kNoPreview nothing happens.
void OverlayRenderer::warp_spec_image(bool ready) {
    if ((warp_source_ == kFromSpectrogram && ready) || warp_source_ == kFromPsd) {
        warp_in_place(images_.spectrogram_output, spec_warp_, spec_scratch_);
    }
}

// The counterpart for the PSD: here kFromPsd needs ready, and kFromSpectrogram does not.
void OverlayRenderer::warp_psd_image(bool ready) {
    if ((warp_source_ == kFromPsd && ready) || warp_source_ == kFromSpectrogram) {
        warp_in_place(images_.psd_output, psd_warp_, psd_scratch_);
    }
}

// The matrix maps old pixel positions to new ones. The picture keeps its size, and areas the old
// picture does not reach become all-zero.
void OverlayRenderer::warp_in_place(cv::Mat& image, const cv::Mat& matrix, cv::Mat& scratch) {
    if (image.empty()) return;
    // OpenCV cannot warp an image onto itself: warp into the scratch and swap.
    cv::warpAffine(image, scratch, matrix, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // Exchanges the buffers without copying pixels; the old picture's memory becomes the scratch
    // for the next warp.
    cv::swap(image, scratch);
}

// ImGui::GetTime needs a context, and a renderer that only draws tag pictures may have none. Its
// clock then stands at zero.
double OverlayRenderer::gui_time() { return ImGui::GetCurrentContext() != nullptr ? ImGui::GetTime() : 0.0; }

}  // namespace telmora
