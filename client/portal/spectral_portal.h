#pragma once
// The view of one collection of one backend: a control panel above the spectrogram
// view and the PSD view, stacked or side by side by the time direction. It keeps the
// current view bounds; tools (on mouse release), the knobs and the application change
// them by one road: the tile assembler fits the request into the collection, and the
// following frames warp whatever plane is ready into the display area and draw it.
//
// Everything runs on the GUI thread; the assemblers work on their own threads.
// Lock order: the display mutex, then the bounds mutex; the display area's own mutex
// is taken alone or inside the display mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "client/backends/base_backend_client.h"
#include "client/overlays/accept_tag_handler.h"
#include "client/overlays/find_signals_control.h"
#include "client/overlays/overlay_renderer.h"
#include "client/portal/display_area.h"
#include "client/portal/iq_assembler.h"
#include "client/portal/mouse_state.h"
#include "client/portal/navigation/portal_navigator.h"
#include "client/portal/portal_display.h"
#include "client/portal/tms_assembler.h"
#include "common/config_struct.h"
#include "common/portal_bounds.h"

namespace telmora {

class SpectralPortal {
public:
    // Replaces an RGBA picture's texture (0: none yet) on the GUI thread.
    using TextureUpload = std::function<void(const cv::Mat& image, unsigned int& texture)>;

    // Empty requested bounds show the whole collection. Throws what the tile assembler
    // throws for a collection that is not loaded or cannot be assembled.
    SpectralPortal(std::shared_ptr<TelCollection> collection, std::shared_ptr<BaseBackendClient> backend,
                   cv::Size content_size, cv::Size display_size, const PortalBounds& requested);
    ~SpectralPortal();
    SpectralPortal(const SpectralPortal&) = delete;
    SpectralPortal& operator=(const SpectralPortal&) = delete;

    const std::string& title() const { return title_; }

    // Draws the portal into the current ImGui window, once per frame. `mouse` may be
    // null (no view gets mouse input then). Always false: closing the tab removes a portal.
    bool show(MouseState* mouse);

    // Takes the time direction, and the colormap unless the collection has one of its own,
    // from the current configuration.
    void reload_config();

    // Shows `requested` (fitted into the collection) from the next frame on; a collection
    // with a colour range of its own keeps that range.
    void request_bounds(const PortalBounds& requested);

    PortalBounds bounds();
    std::uint64_t spec_view_id() const { return spec_view_id_; }
    std::uint64_t psd_view_id() const { return psd_view_id_; }
    const std::string& spec_title() const { return spec_title_; }
    const std::string& psd_title() const { return psd_title_; }
    // The textures of the last drawn pictures (0 before the first).
    unsigned int spec_texture() const { return spec_texture_; }
    unsigned int psd_texture() const { return psd_texture_; }
    cv::Size spec_view_size() const { return spec_view_size_; }
    cv::Size psd_view_size() const { return psd_view_size_; }
    bool bounds_changed() const { return bounds_changed_.load(); }
    const std::shared_ptr<DisplayArea>& display_area() const { return display_area_; }
    OverlayRenderer& renderer() { return renderer_; }
    AcceptTagHandler& accept_handler() { return *accept_handler_; }
    FindSignalsControl& find_signals() { return find_signals_; }
    TMSAssembler& assembler() { return assembler_; }
    // The gestures: the reading under the cursor, the measuring box, the view history.
    const PortalNavigator& navigator() const { return navigator_; }
    // Tests without an OpenGL context replace the texture upload.
    void set_texture_upload(TextureUpload upload) { texture_upload_ = std::move(upload); }

    // Writes the view as "Export view" does: the spectrogram with its colour bar and the
    // PSD, with their axes, as a PNG. Empty when written, else why not.
    std::string export_view(const std::filesystem::path& file);
    PortalDisplay& display() { return display_; }

    // 64-bit FNV-1a hash of a view title: the view's id in the mouse state.
    static std::uint64_t view_id(const std::string& title);

private:
    bool show_spec(MouseState* mouse);
    void show_psd(MouseState* mouse);
    void show_controls();
    void show_tool_table();
    void show_layer_table();
    // The knobs in a table of `columns` columns (1 or 2).
    void show_knobs(int columns);
    // Width of one knob column that shows every knob's text whole, with its arrows.
    float knob_column_width() const;
    // The mouse for one view this frame, or null when the view has no part in it: a new
    // press needs the window hovered, a press the view owns is followed anywhere.
    MouseState* on_mouse_down(MouseState* mouse, std::uint64_t view_id, cv::Size view_size, bool hovered);
    // Hands a released press back, drawn or not, so that every view takes the next one.
    void end_press_if_released(MouseState* view_mouse);
    void apply_bounds(const PortalBounds& requested, bool report_clips, ViewChange kind);
    // The keys, the reading under the cursor and the status line under the views.
    void show_status_line();
    void report_clipped_edges(const PortalBounds& requested, const PortalBounds& adjusted);
    void show_picture(const cv::Mat* picture, unsigned int& texture);

    // Display additions (spectral_portal_display.cpp): the collection's display settings,
    // the colour bar beside the spectrogram and the display controls.
    static std::filesystem::path default_export_folder(const ConfigStruct& config);
    void apply_display_settings();
    int shown_colormap() const;
    PortalBounds with_kept_colour_range(PortalBounds requested);
    std::shared_ptr<TickDimens> axis_tick_dimens() const;
    // Width the colour bar takes beside the spectrogram, with its spacing.
    float colour_bar_room() const;
    const cv::Mat& colour_bar_picture();
    void show_colour_bar();
    void show_display_controls();

    std::shared_ptr<spdlog::logger> logger_;
    std::string title_;
    std::string spec_title_;
    std::string psd_title_;
    std::uint64_t spec_view_id_;
    std::uint64_t psd_view_id_;
    std::shared_ptr<const ConfigStruct> config_;
    std::shared_ptr<TelCollection> collection_;
    std::shared_ptr<BaseBackendClient> backend_;
    TMSAssembler assembler_;
    std::shared_ptr<IQAssembler> iq_assembler_;
    // Made before the renderer, which borrows it, and gone after it.
    std::unique_ptr<AcceptTagHandler> accept_handler_;
    OverlayRenderer renderer_;
    FindSignalsControl find_signals_;
    unsigned int spec_texture_ = 0;
    unsigned int psd_texture_ = 0;
    std::mutex bounds_mutex_;
    PortalBounds bounds_;
    std::atomic<bool> bounds_changed_{false};
    std::mutex display_mutex_;
    std::shared_ptr<DisplayArea> display_area_;
    cv::Size spec_view_size_{0, 0};
    cv::Size psd_view_size_{0, 0};
    TextureUpload texture_upload_;
    PortalNavigator navigator_;
    PortalNavigator::Placement spec_placement_;
    PortalNavigator::Placement psd_placement_;
    PortalDisplay display_;
};

}  // namespace telmora
