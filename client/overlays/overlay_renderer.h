#pragma once
// Turns a portal's display area into its two pictures and runs the overlays over
// them: the built-in layers and tools, then one overlay per loaded plug-in. It knows
// the active tool and the visible layers, hands the overlays their services and
// settings files, previews a tool's pending zoom or pan by warping the pictures,
// and passes the new bounds to its owner in the frame the mouse is released.
//
// Used on one thread at a time: a portal's renderer on the GUI thread; a tag
// picture renderer is built on the GUI thread and drawn on its worker.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "client/backends/base_backend_client.h"
#include "client/overlays/accept_tag_handler_iface.h"
#include "client/overlays/candidate_tag_queue.h"
#include "client/overlays/candidate_tag_sender_iface.h"
#include "client/overlays/overlay_iface.h"
#include "client/overlays/plugin_factories.h"
#include "client/portal/display_area.h"
#include "client/portal/mouse_state.h"
#include "client/portal/portal_images.h"
#include "common/config_struct.h"
#include "common/portal_bounds.h"

namespace telmora {

class IQProcHandler;

class OverlayRenderer : public CandidateTagSenderIface {
public:
    using OverlayPtr = std::shared_ptr<telmora_plugins::OverlayIface>;
    using OverlayMap = std::map<std::string, OverlayPtr>;
    // Draws the content of the "Candidate Tags" window while candidates wait.
    using CandidateReview = std::function<void(OverlayRenderer&)>;

    // Warp sources: which pass produced the pending bounds being previewed.
    enum WarpSource : int { kNoPreview = 0, kFromSpectrogram = 1, kFromPsd = 2 };

    // Whether the renderer runs raw-data processing of an IQ collection: a portal's does;
    // one that only draws pictures (of accepted tags) must not hold a second audio device.
    enum class RawData { kProcess, kNone };

    // Overlays from the process-wide plug-in list.
    OverlayRenderer(std::shared_ptr<BaseBackendClient> backend, const std::shared_ptr<TelCollection>& collection,
                    AcceptTagHandlerIface* accept_handler, RawData raw_data = RawData::kProcess);
    // Overlays from `plugin_factories` instead.
    OverlayRenderer(std::shared_ptr<BaseBackendClient> backend, const std::shared_ptr<TelCollection>& collection,
                    AcceptTagHandlerIface* accept_handler,
                    const std::vector<PluginFactories::Factory>& plugin_factories,
                    RawData raw_data = RawData::kProcess);
    ~OverlayRenderer() override;
    OverlayRenderer(const OverlayRenderer&) = delete;
    OverlayRenderer& operator=(const OverlayRenderer&) = delete;

    // Queues a candidate made by a tool.
    void send_candidate_tag(const PortalBounds& bounds, const PortalBounds& view_bounds,
                            const std::int32_t& direction, const cv::Mat& mask, std::int64_t primary_id,
                            std::int64_t secondary_id) override;
    // Queues a candidate that comes with its description (a signal a search found).
    void send_described_candidate_tag(const PortalBounds& bounds, const PortalBounds& view_bounds,
                                      std::int32_t direction, const cv::Mat& mask, const std::string& description);

    // Files an overlay under its id, replacing one of the same id; a layer starts
    // hidden. No services are handed over and start is not called.
    void add_overlay(OverlayPtr overlay);
    void set_tool(const std::string& id);
    bool is_layer_visible(const std::string& id) const;
    void set_layer_visible(const std::string& id, bool visible);
    bool deselect_on_knob_change();
    // "Edit Tags" while candidates are edited, else the current tool's id.
    std::string active_tool_id() const;
    const OverlayMap& overlay_map() const { return overlays_; }

    // Codes 0..5: frequency min, max, time min, max, power min, max. Others are ignored.
    void note_clipped_edge(int code);
    // GUI time of the last clip of that edge; NaN for an unknown code.
    double clipped_edge_time(int code) const;

    // The finished RGBA pictures (empty before the first render).
    cv::Mat* spec_image();
    cv::Mat* psd_image();
    // The bounds the PSD picture shows: the display area's, with the PSD's own power range
    // when it fits one to the data.
    PortalBounds psd_bounds();

    // Creates the settings folder and lets every overlay load its file. A folder that
    // cannot be made is logged and the overlays keep what they have.
    void reload_config();
    std::filesystem::path settings_folder() const;

    // The spectrogram pass, then the PSD pass, of one frame. `mouse` and `new_bounds`
    // may be null; `new_bounds` is written only in the frame a tool's gesture ends.
    void render(const std::shared_ptr<DisplayArea>& area, MouseState* mouse, PortalBounds* new_bounds);
    void render_psd(const std::shared_ptr<DisplayArea>& area, MouseState* mouse, PortalBounds* new_bounds);

    void calc_warp(const PortalBounds& old_bounds, const PortalBounds& new_bounds);
    void warp_spec_image(bool ready);
    void warp_psd_image(bool ready);
    int warp_source() const { return warp_source_; }

    CandidateTagQueue& candidate_tags() { return candidate_tags_; }
    AcceptTagHandlerIface* accept_handler() const { return accept_handler_; }
    bool iq_enabled() const { return iq_enabled_; }
    // Raw-data processing of the collection; null without IQ data.
    const std::shared_ptr<IQProcHandler>& iq_proc_handler() const { return iq_proc_handler_; }
    void set_candidate_review(CandidateReview review) { candidate_review_ = std::move(review); }

private:
    std::shared_ptr<CandidateTag> make_candidate_tag(const PortalBounds& bounds, const PortalBounds& view_bounds,
                                                     std::int32_t direction, const cv::Mat& mask,
                                                     std::int64_t primary_id, std::int64_t secondary_id) const;
    void file_plugin_overlays(const std::vector<PluginFactories::Factory>& plugin_factories);
    void start_overlays();
    // Runs one call of an overlay; an exception is logged once per overlay and call
    // kind, and the caller goes on. False when it threw.
    bool guarded(const std::string& id, const char* what, const std::function<void()>& call);
    void draw_layers(bool spectrogram, std::int32_t direction, const PortalBounds& bounds, MouseState* mouse,
                     cv::Mat& canvas);
    static void compose(cv::Mat& image, const cv::Mat& layer_canvas, const cv::Mat& tool_canvas);
    static void warp_in_place(cv::Mat& image, const cv::Mat& matrix, cv::Mat& scratch);
    static double gui_time();

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_;
    std::string collection_id_;
    bool iq_enabled_ = false;
    std::shared_ptr<const ConfigStruct> config_;
    cv::Mat colour_lut_;
    cv::Mat spec_tool_canvas_;
    cv::Mat spec_layer_canvas_;
    cv::Mat psd_tool_canvas_;
    cv::Mat psd_layer_canvas_;
    cv::Mat spec_scratch_;  // warp targets, swapped with the pictures
    cv::Mat psd_scratch_;
    PortalBounds tool_bounds_;
    cv::Mat spec_warp_;
    cv::Mat psd_warp_;
    int warp_source_ = kNoPreview;
    PortalImages images_;
    std::array<double, 6> clipped_edge_times_{};
    OverlayMap overlays_;
    std::map<std::string, bool> visible_layers_;
    OverlayPtr current_tool_;
    CandidateTagQueue candidate_tags_;
    AcceptTagHandlerIface* accept_handler_ = nullptr;
    CandidateReview candidate_review_;
    std::set<std::string> reported_failures_;
    std::shared_ptr<IQProcHandler> iq_proc_handler_;
};

}  // namespace telmora
