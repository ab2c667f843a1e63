#pragma once
// What every overlay (a layer drawn while visible, or a tool of which one is active)
// offers its host. Compiled plug-in libraries implement this class, so the order of
// the virtual operations, and the types passed, are a binary interface: a plug-in
// must be built with the same compiler, standard library and OpenCV as the viewer.
// Never reorder, insert or remove operations.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "client/portal/mouse_state.h"
#include "common/portal_bounds.h"

namespace telmora_plugins {

using telmora::MouseState;

// Names an overlay may list in required_services, and what provide_service's value
// then points to.
// A std::string with the collection id; valid for the call only, copy it.
inline constexpr const char* kServiceCollectId = "collect_id";
// The host's std::shared_ptr<telmora::BaseBackendClient>; valid for the call only, copy it.
inline constexpr const char* kServiceBackend = "backend";
// The host as telmora::CandidateTagSenderIface; valid for the host's lifetime.
inline constexpr const char* kServiceTagSender = "tag_sender";
// The host's telmora::CandidateTagQueue; valid for the host's lifetime.
inline constexpr const char* kServiceCandidateTagQueue = "candidate_tag_queue";

class OverlayIface {
public:
    // Unique reverse-domain id ("com.example.marker"): lower-case letters and digits,
    // at least two dot-separated parts; it keys the host's maps and names the
    // settings file. Must stay valid for the object's lifetime.
    virtual const char* id() const = 0;
    virtual bool is_tool() const = 0;
    // Label of the control: an icon glyph for a tool, a word for a layer.
    virtual const char* name() const = 0;
    // Tooltip of the control.
    virtual const char* description() const = 0;
    // True: a right click on the control opens a popup drawn by show_popup.
    virtual bool has_popup() const = 0;
    // Asked when the user selects the tool: empty accepts, a text refuses and is logged.
    virtual std::string unavailable_reason() const = 0;
    // Asked of the active tool when the portal's knobs change the bounds; true makes
    // the zoom-in tool active.
    virtual bool deselect_on_knob_change() const = 0;
    // Names from the kService* list this overlay needs; each is handed over once.
    virtual std::vector<std::string> required_services() const = 0;
    // Unknown names must be ignored.
    virtual void provide_service(const std::string& name, void* value) = 0;
    virtual ~OverlayIface() = default;
    // Called once after the services were provided.
    virtual void start() = 0;
    // Draws inside the popup the host has opened.
    virtual void show_popup() = 0;
    // Loads settings from `path` (which may not exist: keep the defaults) and keeps
    // the path for save_config.
    virtual void reload_config(const std::string& path) = 0;
    virtual void save_config(const std::string& path) = 0;
    // Draws on a transparent (all-zero) 8-bit RGBA canvas of the view's size; non-zero
    // channel values replace the view's. `bounds` is the region shown and `direction`
    // its orientation (0..7, see telmora::TimeDirection). `mouse` may be null. The
    // active tool alone gets a non-null `new_bounds`, a working copy of the bounds:
    // changing it proposes new view bounds. May run off the GUI thread (tag pictures).
    virtual void draw_spec(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                           cv::Mat& canvas, PortalBounds* new_bounds) = 0;
    // The same for the PSD view.
    virtual void draw_psd(const std::int32_t& direction, const PortalBounds& bounds, MouseState* mouse,
                          cv::Mat& canvas, PortalBounds* new_bounds) = 0;
};

}  // namespace telmora_plugins
