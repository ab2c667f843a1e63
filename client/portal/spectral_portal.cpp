/*
 * Draws one portal with ImGui, a spectrogram and a PSD picture with their controls and status
 * line, and keeps the bounds they share. Mouse gestures, tools, knobs, keys and the status line
 * all end in apply_bounds, which lets the assembler adjust the request, stores the result under
 * bounds_mutex_ and flags what has to be redone. A changed area raises bounds_changed_, a changed
 * power range only raises redraw on the display area. show_spec consumes the area flag and
 * requests the new picture, and it has to run before show_psd because it also computes both view
 * sizes. Tools work on a copy of the bounds, which is applied after rendering, once the display
 * lock is released.
 */
#include "client/portal/spectral_portal.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "client/overlays/builtin_overlays.h"
#include "client/portal/portal_sliders.h"
#include "client/portal/texture_upload.h"
#include "common/config.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"

namespace telmora {

namespace {

std::shared_ptr<spdlog::logger> portal_logger(const std::string& child) {
    try {
        return get_child_logger("Portal", child);
    } catch (const std::exception&) {
        // Without the program's loggers (tools, tests) the portal stays quiet.
        return named_logger_or_silent("Portal");
    }
}

// Cuts to whole pixels but gives at least 1, so a window too small for its controls still yields a
// valid size: 10.7 becomes 10 and -3.0 becomes 1.
int truncate_size(float value) { return std::max(1, static_cast<int>(value)); }

// Tooltip of a tool or layer control; overlay texts reach ImGui only as arguments.
void overlay_tooltip(telmora_plugins::OverlayIface& overlay) {
    if (ImGui::IsItemHovered()) {
        gui::wrapped_tooltip(
            fmt::format("{}{}", overlay.description(), overlay.has_popup() ? "\nRight-click to open popup" : ""));
    }
}

// The popup belongs to the item drawn last, so this has to follow the control's name text
// directly. EndPopup may be called only when the begin call returned true.
void overlay_popup(telmora_plugins::OverlayIface& overlay, const std::string& id) {
    if (!overlay.has_popup()) return;
    const std::string popup = "##popup-" + id;
    if (ImGui::BeginPopupContextItem(popup.c_str())) {
        overlay.show_popup();
        ImGui::EndPopup();
    }
}

// Width of a two-column table of check marks or radio buttons with these labels.
float two_column_width(const OverlayRenderer::OverlayMap& overlays, bool tools) {
    // A cell holds the square mark, a gap, the longest name of its kind and the padding on both
    // sides. With a frame height of 20, a gap of 4, a name of 80 and a padding of 4 that is 20 + 4
    // + 80 + 8 = 112, so 224 for the table.
    const ImGuiStyle& style = ImGui::GetStyle();
    float widest = 0.0f;
    for (const auto& [id, overlay] : overlays) {
        if (overlay->is_tool() == tools) widest = std::max(widest, ImGui::CalcTextSize(overlay->name()).x);
    }
    const float cell = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + widest + 2.0f * style.CellPadding.x;
    return 2.0f * cell;
}

// Keeps a column at least as wide as the table just drawn.
void column_spacer(float width) {
    // Without the zeroed spacing, the invisible item would add a vertical gap below the table.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    ImGui::Dummy(ImVec2(width, 0.0f));
    ImGui::PopStyleVar();
}

// Submits the header row by hand, because the cursor has to be moved in each column before its
// header is drawn. A name wider than its column gets no offset and starts at the left edge.
void centred_headers(int columns) {
    ImGui::TableNextRow(ImGuiTableRowFlags_Headers);
    for (int column = 0; column < columns; ++column) {
        ImGui::TableSetColumnIndex(column);
        const char* name = ImGui::TableGetColumnName(column);
        const float offset = (ImGui::GetColumnWidth() - ImGui::CalcTextSize(name).x) * 0.5f;
        if (offset > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
        ImGui::TableHeader(name);
    }
}

}  // namespace

// 64-bit FNV-1a over the title's bytes; the unsigned multiplication wraps by design. The id
// depends on the title alone, and on_mouse_down compares it with the mouse's owner, where 0 means
// that no view owns the press.
std::uint64_t SpectralPortal::view_id(const std::string& title) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : title) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Members are initialised in the order the class declares them, not in the order written here. The
// titles read the collection and backend parameters, so they must be declared before collection_
// and backend_, which move from those parameters; everything built from the two members must be
// declared after them.
SpectralPortal::SpectralPortal(std::shared_ptr<TelCollection> collection, std::shared_ptr<BaseBackendClient> backend,
                               cv::Size content_size, cv::Size display_size, const PortalBounds& requested)
    : title_(fmt::format("{} - {} - {}", collection->metadata->description, collection->get_basename(),
                         backend->name)),
      spec_title_(fmt::format("Spec: {} - {}", backend->name, collection->get_basename())),
      psd_title_(fmt::format("PSD: {} - {}", backend->name, collection->get_basename())),
      spec_view_id_(view_id(spec_title_)),
      psd_view_id_(view_id(psd_title_)),
      config_(Config::config_struct()),
      collection_(std::move(collection)),
      backend_(std::move(backend)),
      assembler_(backend_, collection_->get_basename(), content_size, spec_title_),
      accept_handler_(std::make_unique<AcceptTagHandler>(backend_, collection_)),
      renderer_(backend_, collection_, accept_handler_.get()),
      find_signals_(backend_, collection_->get_basename(), renderer_),
      texture_upload_(mat_to_texture),
      navigator_(*collection_->metadata),
      display_(collection_->get_basename(), collection_->metadata->description,
               renderer_.settings_folder() / kDisplaySettingsFile, default_export_folder(*config_)) {
    logger_ = portal_logger(spec_title_);
    display_area_ = std::make_shared<DisplayArea>(content_size, display_size);
    // Empty requested bounds mean the whole extent of the collection.
    bounds_ = requested.is_empty() ? to_portal_bounds(collection_->metadata->bounds) : requested;
    apply_display_settings();
    bounds_changed_ = true;
    display_area_->redraw = true;
    if (collection_->metadata->enableIQ) {
        try {
            // Raw data is an extra: if its assembler cannot be built, the pointer stays null and
            // the portal works without it. That is why the destructor checks it before each use.
            iq_assembler_ = std::make_shared<IQAssembler>(backend_, collection_->get_basename(), spec_title_);
        } catch (const std::exception& e) {
            logger_->error("Raw data of {} cannot be assembled: {}", collection_->get_basename(), e.what());
        }
    }
    // Needs logger_ and display_area_ to exist, as it writes the time direction and colour map of
    // the configuration into the display area.
    reload_config();
    // The fitted bounds are kept only from the first tool, knob or application request on.
    PortalBounds first;
    {
        std::lock_guard lock(bounds_mutex_);
        first = bounds_;
    }
    assembler_.request_portal_bounds(first);
}

// Both assemblers are told to stop before either is joined, so they wind down side by side instead
// of one after the other. The display area, which was handed to the assembler in show_spec, is let
// go only after the joins.
SpectralPortal::~SpectralPortal() {
    logger_->debug("SpectralPortal destructor");
    assembler_.request_stop();
    if (iq_assembler_) iq_assembler_->request_stop();
    assembler_.join();
    if (iq_assembler_) iq_assembler_->join();
    display_area_.reset();
    iq_assembler_.reset();
}

// Returns a copy taken under the lock, so the drawing code can compare and edit bounds without
// holding it.
PortalBounds SpectralPortal::bounds() {
    std::lock_guard lock(bounds_mutex_);
    return bounds_;
}

bool SpectralPortal::show(MouseState* mouse) {
    // Only logged: on_mouse_down returns null for a null mouse, so both views are still drawn,
    // just without a mouse for the tools.
    if (mouse == nullptr) logger_->error("mouse not provided!");
    navigator_.begin_frame();
    show_spec(mouse);
    show_psd(mouse);
    show_status_line();
    return false;
}

bool SpectralPortal::show_spec(MouseState* mouse) {
    show_controls();
    show_display_controls();

    ImVec2 available = ImGui::GetContentRegionAvail();
    // Room for the status line and the colour bar is taken off before the split, since both are
    // drawn after the sizes are fixed.
    available.y -= PortalNavigator::status_line_height();
    available.x -= colour_bar_room();
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    // The item spacing between the two views comes out of the PSD view, so that both fit
    // the space whole and no edge of a picture (with its axis labels) is cut off.
    if (TimeDirection::is_vertical(display_area_->time_direction)) {
        // With 1000 units of height and a spacing of 4, the spectrogram gets 500 - 4 = 496 and the
        // PSD 1000 - 496 - 4 = 500, which with the gap makes 1000 again. Computing the second size
        // from the truncated first one gives the PSD the lost fraction.
        spec_view_size_ = cv::Size(truncate_size(available.x), truncate_size(available.y * 0.5f - spacing.y));
        psd_view_size_ = cv::Size(truncate_size(available.x),
                                  truncate_size(available.y - static_cast<float>(spec_view_size_.height) - spacing.y));
    } else {
        spec_view_size_ = cv::Size(truncate_size(available.x * 0.5f - spacing.x), truncate_size(available.y));
        psd_view_size_ = cv::Size(truncate_size(available.x - static_cast<float>(spec_view_size_.width) - spacing.x),
                                  truncate_size(available.y));
    }
    assembler_.set_display_size(spec_view_size_.width, spec_view_size_.height);
    display_area_->prepare_gradient(psd_view_size_);

    // Taken before anything is drawn in the view, so it is where show_picture will put the image.
    // show_status_line uses the same placement again for keys and cursor readings.
    spec_placement_ = {ImGui::GetCursorScreenPos(), spec_view_size_};
    MouseState* view_mouse = on_mouse_down(mouse, spec_view_id_, spec_view_size_, ImGui::IsWindowHovered());
    // A gesture is applied at once, so the dirty check below already sees its new area and
    // requests it in this frame.
    if (auto gesture = navigator_.spec_input(spec_placement_, bounds(), display_area_->time_direction,
                                             ImGui::IsWindowHovered())) {
        apply_bounds(gesture->bounds, true, gesture->kind);
    }
    // A press that measures or resets the view is no tool's or layer's.
    MouseState* tool_mouse = navigator_.owns_press() ? nullptr : view_mouse;

    const bool dirty = assembler_.is_dirty() || bounds_changed_.load();
    {
        std::lock_guard lock(display_area_->mutex);
        // The flags are combined with their old values, so a redraw asked for by apply_bounds or
        // reload_config since the last frame is not lost. A redraw always includes a recolour; a
        // recolour alone does not cause a redraw.
        display_area_->redraw = display_area_->redraw || dirty;
        display_area_->recolour = display_area_->recolour || display_area_->redraw;
    }
    // Tools edit this copy while the display lock is held. bounds_ itself changes only after
    // rendering, through apply_bounds.
    PortalBounds working = bounds();
    {
        // Where both are needed, display_mutex_ is taken before bounds_mutex_; new code has to
        // keep that order, or two threads could block each other.
        std::lock_guard display_lock(display_mutex_);
        if (dirty) {
            // Request and flag reset happen under one lock, the one under which apply_bounds and
            // request_bounds set the flag. A new area therefore cannot arrive between the two
            // steps and have its flag wiped.
            std::lock_guard bounds_lock(bounds_mutex_);
            assembler_.request_display_area(bounds_, display_area_);
            bounds_changed_ = false;
        } else if (display_area_->redraw) {
            // Only the power range changed, so the assembled area is still right and just its
            // power limits are brought up to date before rendering.
            std::lock_guard bounds_lock(bounds_mutex_);
            display_area_->bounds.power_min = bounds_.power_min;
            display_area_->bounds.power_max = bounds_.power_max;
        }
        if (!display_area_->has_data) {
            logger_->debug("No data to render");
            // The press must be ended on this early exit too; otherwise this view would stay the
            // owner and the other view would get no mouse.
            end_press_if_released(view_mouse);
            return false;
        }
        renderer_.render(display_area_, tool_mouse, &working);
    }
    if (working != bounds()) apply_bounds(working, true, ViewChange::tool);
    // Comes after rendering, so that the tool sees the release in exactly one frame before the
    // mouse is freed.
    end_press_if_released(view_mouse);
    show_picture(renderer_.spec_image(), spec_texture_);
    navigator_.draw_measure(spec_placement_, display_area_->bounds, display_area_->time_direction);
    show_colour_bar();
    return false;
}

// Draws the PSD from the display area that show_spec prepared earlier in the frame and requests
// nothing itself. An area changed here or by a PSD tool is therefore picked up by show_spec in the
// next frame.
void SpectralPortal::show_psd(MouseState* mouse) {
    if (!TimeDirection::is_vertical(display_area_->time_direction)) ImGui::SameLine();
    psd_placement_ = {ImGui::GetCursorScreenPos(), psd_view_size_};
    MouseState* view_mouse = on_mouse_down(mouse, psd_view_id_, psd_view_size_, ImGui::IsWindowHovered());
    if (auto gesture = navigator_.psd_input(psd_placement_, bounds(), display_area_->time_direction,
                                            ImGui::IsWindowHovered())) {
        // A PSD with a power range of its own does not show the colour range, so a drag
        // over it moves frequency only.
        if (!display_area_->psd_follows_colour_range) {
            // Putting the current power limits back makes the power comparison in apply_bounds see
            // no change caused by the drag.
            gesture->bounds.power_min = bounds().power_min;
            gesture->bounds.power_max = bounds().power_max;
        }
        apply_bounds(gesture->bounds, true, gesture->kind);
    }
    MouseState* tool_mouse = navigator_.owns_press() ? nullptr : view_mouse;
    PortalBounds working = bounds();
    {
        std::lock_guard display_lock(display_mutex_);
        if (!display_area_->has_data) {
            logger_->debug("No data to render");
            end_press_if_released(view_mouse);
            return;
        }
        renderer_.render_psd(display_area_, tool_mouse, &working);
    }
    if (working != bounds()) apply_bounds(working, true, ViewChange::tool);
    end_press_if_released(view_mouse);
    show_picture(renderer_.psd_image(), psd_texture_);
}

void SpectralPortal::show_status_line() {
    const bool hovered = ImGui::IsWindowHovered();
    // Both placements were recorded earlier in this frame, which is why the status line has to
    // come after the two views.
    if (auto keys = navigator_.key_input(spec_placement_, psd_placement_, bounds(), display_area_->time_direction,
                                         hovered)) {
        apply_bounds(keys->bounds, true, keys->kind);
    }
    {
        // The cursor reading looks into the display area, so it holds the same lock as rendering
        // does. The lock ends before the status line, whose result may lead to apply_bounds.
        std::lock_guard display_lock(display_mutex_);
        navigator_.read_cursor(spec_placement_, psd_placement_, *display_area_, hovered);
    }
    if (auto fit = navigator_.status_line(bounds())) apply_bounds(fit->bounds, true, fit->kind);
}

// Uploads the picture and draws it at its own pixel size, unscaled, with a neutral tint and a
// transparent border. An empty picture is skipped before the upload, and then no image is drawn
// either.
void SpectralPortal::show_picture(const cv::Mat* picture, unsigned int& texture) {
    if (picture->rows * picture->cols == 0) {
        logger_->debug("Content has zero area");
        return;
    }
    texture_upload_(*picture, texture);
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)),
                 ImVec2(static_cast<float>(picture->cols), static_cast<float>(picture->rows)), ImVec2(0.0f, 0.0f),
                 ImVec2(1.0f, 1.0f), ImVec4(1.0f, 1.0f, 1.0f, 1.0f), ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
}

// Frees the mouse for the other view and clears the release flag, so that the next press starts
// clean. Does nothing while the button is still down or when the view got no mouse.
void SpectralPortal::end_press_if_released(MouseState* view_mouse) {
    if (view_mouse == nullptr || !view_mouse->released()) return;
    view_mouse->set_owner(0);
    view_mouse->set_released(false);
}

// Returns the mouse only while this view owns a press, including the frame of the release, and
// null for mere hovering. Each view calls it once a frame with its own id, before drawing its
// picture, because the cursor position at that moment is taken as the view's origin.
MouseState* SpectralPortal::on_mouse_down(MouseState* mouse, std::uint64_t view_id, cv::Size view_size, bool hovered) {
    if (mouse == nullptr) return nullptr;
    const std::uint64_t owner = mouse->owner();
    if (owner != 0 && owner != view_id) return nullptr;
    // Only a view under the mouse takes a new press; the view that owns one follows it
    // wherever the mouse goes, so that a release outside the window still ends it.
    if (owner == 0 && !hovered) return nullptr;
    const bool clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left, false);
    const ImVec2 position = ImGui::GetMousePos();
    // Position, origin and size are set before the hit test, since the same mouse object serves
    // both views and may still describe the other one.
    mouse->set_mouse_position(position);
    mouse->set_view_origin(ImGui::GetCursorScreenPos());
    mouse->set_view_size(static_cast<float>(view_size.width), static_cast<float>(view_size.height));
    MouseState* result = nullptr;
    if (mouse->contains(position) && clicked) {
        mouse->press(position);
        mouse->set_owner(view_id);
        logger_->debug("spec mouse down pos: x={}, y={}", position.x, position.y);
        result = mouse;
    }
    if (mouse->owner() == view_id && mouse->pressed()) {
        // A button that is up ends the press even when its release event went elsewhere.
        const bool released =
            ImGui::IsMouseReleased(ImGuiMouseButton_Left) || !ImGui::IsMouseDown(ImGuiMouseButton_Left);
        // A release is only marked here and the owner stays, so that the tools can act on it
        // during rendering; end_press_if_released frees the mouse afterwards.
        mouse->set_released(released);
        if (released) {
            mouse->release();
        } else {
            mouse->set_drag_position(position);
        }
        result = mouse;
    }
    return result;
}

// The way in for bounds set from outside the portal's own controls. It differs from apply_bounds
// in passing the request through with_kept_colour_range first, in recording the change as the
// application's and in not reporting clipped edges.
void SpectralPortal::request_bounds(const PortalBounds& request) {
    const PortalBounds requested = with_kept_colour_range(request);
    bool power_changed = false;
    PortalBounds left;
    bool changed = false;
    {
        std::lock_guard lock(bounds_mutex_);
        // Adjusting and storing share one lock, so two requests at the same time cannot store
        // their results in a different order than the assembler took them.
        const PortalBounds adjusted = assembler_.request_portal_bounds(requested);
        const bool area_changed = !adjusted.same_area(bounds_);
        power_changed = adjusted.power_min != bounds_.power_min || adjusted.power_max != bounds_.power_max;
        left = bounds_;
        changed = adjusted != bounds_;
        bounds_ = adjusted;
        if (area_changed) bounds_changed_ = true;
    }
    if (changed) navigator_.record(left, ViewChange::application);
    if (power_changed) {
        std::lock_guard lock(display_area_->mutex);
        display_area_->redraw = true;
    }
}

// Stores what the assembler made of the request, not the request itself. Zooming from 100-200 MHz
// to 120-150 MHz marks the area as changed and leads to a new display request; moving only the
// lower power limit from -120 to -110 asks just for a redraw.
void SpectralPortal::apply_bounds(const PortalBounds& requested, bool report_clips, ViewChange kind) {
    const PortalBounds adjusted = assembler_.request_portal_bounds(requested);
    bool power_changed = false;
    PortalBounds left;
    bool changed = false;
    {
        std::lock_guard lock(bounds_mutex_);
        const bool area_changed = !adjusted.same_area(bounds_);
        power_changed = adjusted.power_min != bounds_.power_min || adjusted.power_max != bounds_.power_max;
        left = bounds_;
        changed = adjusted != bounds_;
        bounds_ = adjusted;
        if (area_changed) bounds_changed_ = true;
    }
    // The navigator is given the bounds being left, not the new ones, and only if something really
    // changed, so repeating the same request records nothing.
    if (changed) navigator_.record(left, kind);
    if (power_changed) {
        // Taken after bounds_mutex_ has been released, so these two locks are not nested here.
        std::lock_guard lock(display_area_->mutex);
        display_area_->redraw = true;
    }
    if (report_clips) report_clipped_edges(requested, adjusted);
}

// An edge counts as clipped only when the adjusted range ends inside the requested one. Asking for
// -5 to 10 s and getting 0 to 10 s reports edge 2, the lower time edge, as 0 > -5; a range that
// was widened reports nothing. The numbers run in pairs of lower and upper edge: 0 and 1 for
// frequency, 2 and 3 for time, 4 and 5 for power.
void SpectralPortal::report_clipped_edges(const PortalBounds& q, const PortalBounds& a) {
    if (a.time_min > q.time_min) renderer_.note_clipped_edge(2);
    if (q.time_max > a.time_max) renderer_.note_clipped_edge(3);
    if (a.freq_min > q.freq_min) renderer_.note_clipped_edge(0);
    if (q.freq_max > a.freq_max) renderer_.note_clipped_edge(1);
    if (a.power_min > q.power_min) renderer_.note_clipped_edge(4);
    if (q.power_max > a.power_max) renderer_.note_clipped_edge(5);
}

void SpectralPortal::reload_config() {
    logger_->debug("Reloading config");
    renderer_.reload_config();
    assembler_.reload_config();
    accept_handler_->reload_config();
    find_signals_.reload_config();
    // Replaces the configuration that the knob methods take their formats from, so a reference
    // into the old one must not be kept across this call.
    config_ = Config::config_struct();
    const std::int32_t direction = config_->client.portal.time_direction;
    if (display_area_->time_direction != direction) {
        display_area_->time_direction = direction;
        // The picture is warped again for the new orientation, so picture and overlays agree.
        bounds_changed_ = true;
    }
    // A new colour map needs no new area or redraw, only the recolour flag.
    if (const int colormap = shown_colormap(); display_area_->colormap != colormap) {
        display_area_->colormap = colormap;
        std::lock_guard lock(display_area_->mutex);
        display_area_->recolour = true;
    }
}

void SpectralPortal::show_controls() {
    // The knobs sit beside the tools and layers when their texts fit there whole, else
    // below them, in two columns or, in a narrow portal, in one.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float knob_column = knob_column_width();
    // The six paddings are the two sides of three columns. With 1200 units of width, tables of 224
    // and 300 and a padding of 4, 1200 - 224 - 300 - 24 = 652 remain, enough for two knob columns
    // of 300 but not of 330.
    const float beside = ImGui::GetContentRegionAvail().x - two_column_width(renderer_.overlay_map(), true) -
                         two_column_width(renderer_.overlay_map(), false) - 6.0f * style.CellPadding.x;
    const bool knobs_beside = beside >= 2.0f * knob_column;
    if (!ImGui::BeginTable("##controls", knobs_beside ? 3 : 2, ImGuiTableFlags_SizingFixedFit)) return;
    ImGui::TableSetupColumn("Mouse Controls", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("Layers", ImGuiTableColumnFlags_WidthFixed);
    if (knobs_beside) ImGui::TableSetupColumn("Knobs", ImGuiTableColumnFlags_WidthStretch);
    centred_headers(knobs_beside ? 3 : 2);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    show_tool_table();
    ImGui::TableSetColumnIndex(1);
    show_layer_table();
    // Below the layers, in the row the knobs' third line makes, so that the views keep their size.
    find_signals_.draw(display_area_->bounds, spec_view_size_, display_area_->time_direction);
    if (knobs_beside) {
        ImGui::TableSetColumnIndex(2);
        show_knobs(2);
    }
    ImGui::EndTable();
    if (knobs_beside) return;
    // Below, the knobs keep the identifiers they have beside the tools.
    ImGui::PushOverrideID(ImGui::GetID("##controls"));
    const float offset = (ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize("Knobs").x) * 0.5f;
    if (offset > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
    ImGui::TextUnformatted("Knobs");
    show_knobs(ImGui::GetContentRegionAvail().x >= 2.0f * knob_column ? 2 : 1);
    ImGui::PopID();
}

// Gives the width one knob needs for its longest text. Frequencies are measured in MHz, as the
// sliders show them, because the number of digits decides the width.
float SpectralPortal::knob_column_width() const {
    const auto& formats = config_->strings->signal_info;
    const PortalBounds shown = display_area_->bounds;
    float widest = 0.0f;
    const auto measure = [&widest](const std::string& text) {
        widest = std::max(widest, ImGui::CalcTextSize(text.c_str()).x);
    };
    // Formatted as the sliders format them.
    const auto measure_value = [&measure](const std::string& format, double value) {
        char text[256] = {};
        ImGui::DataTypeFormatString(text, sizeof(text), ImGuiDataType_Double, &value, format.c_str());
        measure(text);
    };
    // The shown values and the collection's extremes, so that the layout does not jump
    // while the user zooms.
    measure_value(formats.bandwidth_format, assembler_.freq_span_max() * 1e-6);
    measure_value(formats.bandwidth_format, (shown.freq_max - shown.freq_min) * 1e-6);
    measure_value(formats.duration_format, assembler_.time_span_max());
    measure_value(formats.duration_format, shown.time_max - shown.time_min);
    measure_value(formats.center_freq_format, assembler_.collection_freq_max() * 1e-6);
    measure_value(formats.center_freq_format, assembler_.collection_freq_min() * 1e-6);
    measure(slider_time_text(assembler_.collection_time_max(), formats.center_time_format.c_str()));
    for (const double power : {assembler_.collection_power_min(), assembler_.collection_power_max(), shown.power_min,
                               shown.power_max}) {
        measure_value(formats.min_power_format, power);
        measure_value(formats.max_power_format, power);
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    // Room for two arrow buttons is counted for every knob, as the centre frequency and centre
    // time knobs have two beside the slider and all columns share one width.
    const float arrows = 2.0f * (ImGui::GetFrameHeight() + style.ItemInnerSpacing.x);
    return widest + 2.0f * style.FramePadding.x + arrows + 2.0f * style.CellPadding.x + style.ItemSpacing.x;
}

void SpectralPortal::show_tool_table() {
    const float width = two_column_width(renderer_.overlay_map(), true);
    if (!ImGui::BeginTable("##mouse-controls", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(width, 0.0f))) return;
    ImGui::TableSetupColumn("##mouse-col-0", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##mouse-col-1", ImGuiTableColumnFlags_WidthFixed);
    // Read once before the loop, so a click moves the mark to the new tool in the next frame.
    const std::string active = renderer_.active_tool_id();
    for (const auto& [id, overlay] : renderer_.overlay_map()) {
        if (!overlay->is_tool()) continue;
        ImGui::TableNextColumn();
        // All radio buttons share the hidden label "##tool"; the pushed overlay id is what tells
        // them apart.
        ImGui::PushID(id.c_str());
        if (ImGui::RadioButton("##tool", active == id)) {
            // A tool that gives a reason for being unavailable is not selected: the reason is
            // logged and the current tool stays active.
            const std::string reason = overlay->unavailable_reason();
            if (reason.empty()) {
                renderer_.set_tool(id);
            } else {
                logger_->warn("{}", reason);
            }
        }
        ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::TextUnformatted(overlay->name());
        overlay_popup(*overlay, id);
        overlay_tooltip(*overlay);
        ImGui::PopID();
    }
    ImGui::EndTable();
    column_spacer(width);
}

void SpectralPortal::show_layer_table() {
    const float width = two_column_width(renderer_.overlay_map(), false);
    if (!ImGui::BeginTable("##plot-layers", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(width, 0.0f))) return;
    ImGui::TableSetupColumn("##plot-layers-col-0", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##plot-layers-col-1", ImGuiTableColumnFlags_WidthFixed);
    for (const auto& [id, overlay] : renderer_.overlay_map()) {
        if (overlay->is_tool()) continue;
        ImGui::TableNextColumn();
        ImGui::PushID(id.c_str());
        // The checkbox edits a local copy, and the renderer is told only when it was clicked. The
        // renderer thus stays the one place that holds the visibility.
        bool visible = renderer_.is_layer_visible(id);
        if (ImGui::Checkbox("##layer", &visible)) renderer_.set_layer_visible(id, visible);
        ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::TextUnformatted(overlay->name());
        overlay_popup(*overlay, id);
        overlay_tooltip(*overlay);
        ImGui::PopID();
    }
    ImGui::EndTable();
    column_spacer(width);
}

// Turns the shown bounds into centre and span values, lets the sliders and arrows change them and
// builds one request from the result. It starts from the area on display, not from bounds_, so the
// knobs always describe the picture the user sees. Frequencies are in MHz here and in Hz in the
// bounds.
void SpectralPortal::show_knobs(int columns) {
    const auto& formats = config_->strings->signal_info;
    const PortalBounds shown = display_area_->bounds;
    const double bw_min = assembler_.freq_span_min() * 1e-6;
    const double bw_max = assembler_.freq_span_max() * 1e-6;
    double bw = (shown.freq_max - shown.freq_min) * 1e-6;
    double dur = shown.time_max - shown.time_min;
    double cf = (shown.freq_min + shown.freq_max) / 2.0 * 1e-6;
    double ct = (shown.time_min + shown.time_max) / 2.0;
    double pmin = shown.power_min;
    double pmax = shown.power_max;
    double freq_shift = 0.0;
    double time_shift = 0.0;
    double power_shift = 0.0;
    bool changed = false;
    bool arrow_active = false;
    const bool vertical = TimeDirection::is_vertical(display_area_->time_direction);
    const ImGuiSliderFlags clamp = ImGuiSliderFlags_AlwaysClamp;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float frame = ImGui::GetFrameHeight();

    // Checks whether the button is held rather than clicked, so a shift is applied again in each
    // frame until it is let go. The direction follows the time axis: the frequency arrows point
    // left and right when time is vertical, up and down otherwise.
    auto arrow = [&](const char* label, ImGuiDir when_vertical, ImGuiDir when_horizontal) {
        ImGui::ArrowButton(label, vertical ? when_vertical : when_horizontal);
        const bool active = ImGui::IsItemActive();
        arrow_active = arrow_active || active;
        return active;
    };

    if (ImGui::BeginTable("##knob-controls", columns, ImGuiTableFlags_BordersInnerV)) {
        ImGui::TableSetupColumn("##knob-col-0", ImGuiTableColumnFlags_WidthStretch);
        if (columns > 1) ImGui::TableSetupColumn("##knob-col-1", ImGuiTableColumnFlags_WidthStretch);

        ImGui::TableNextColumn();
        ImGui::SetNextItemWidth(-1.0f);
        // The logarithmic scale gives small spans as much slider travel as large ones, and the
        // clamp flag also limits values typed into the slider.
        changed |= slider_double("##bandwidth_slider", bw, bw_min, bw_max, formats.bandwidth_format.c_str(),
                                 clamp | ImGuiSliderFlags_Logarithmic);
        ImGui::TableNextColumn();
        ImGui::SetNextItemWidth(-1.0f);
        changed |= slider_double("##duration_slider", dur, assembler_.time_span_min(), assembler_.time_span_max(),
                                 formats.duration_format.c_str(), clamp | ImGuiSliderFlags_Logarithmic);

        ImGui::TableNextColumn();
        // A negative width leaves that much free at the right edge, here for the two arrow buttons
        // that follow on the same line.
        ImGui::SetNextItemWidth(-(2.0f * frame) - 4.0f * style.ItemInnerSpacing.x);
        changed |= slider_double("##center_freq_slider", cf, assembler_.collection_freq_min() * 1e-6,
                                 assembler_.collection_freq_max() * 1e-6, formats.center_freq_format.c_str(), clamp);
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        // The shift is 2% of the visible bandwidth per frame, so panning feels alike at any zoom:
        // 0.2 MHz for a bandwidth of 10 MHz. This arrow lowers the frequency and the next one
        // raises it.
        if (arrow("##inc-freq", ImGuiDir_Left, ImGuiDir_Up)) freq_shift -= 0.02 * bw;
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        if (arrow("##dec-freq", ImGuiDir_Right, ImGuiDir_Down)) freq_shift += 0.02 * bw;

        ImGui::TableNextColumn();
        if (arrow("##inc-time", ImGuiDir_Up, ImGuiDir_Left)) time_shift += 0.02 * dur;
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        if (arrow("##dec-time", ImGuiDir_Down, ImGuiDir_Right)) time_shift -= 0.02 * dur;
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        ImGui::SetNextItemWidth(-1.0f);
        changed |= slider_time("##center_time_slider", ct, assembler_.collection_time_min(),
                               assembler_.collection_time_max(), formats.center_time_format.c_str(), clamp);

        ImGui::TableNextColumn();
        ImGui::SetNextItemWidth(-frame - 2.0f * style.ItemInnerSpacing.x);
        // The lower limit can rise to at most 1 below the upper one, and the upper slider starts 1
        // above the lower limit, so the two cannot meet or cross. The upper slider already uses
        // the value this one may just have changed.
        changed |= slider_double("##min_power_slider", pmin, assembler_.collection_power_min(), pmax - 1.0,
                                 formats.min_power_format.c_str(), clamp);
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        if (arrow("##inc-power", ImGuiDir_Up, ImGuiDir_Left)) power_shift -= 0.02 * (pmax - pmin);

        ImGui::TableNextColumn();
        if (arrow("##dec-power", ImGuiDir_Down, ImGuiDir_Right)) power_shift += 0.02 * (pmax - pmin);
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        ImGui::SetNextItemWidth(-1.0f);
        changed |= slider_double("##max_power_slider", pmax, pmin + 1.0, assembler_.collection_power_max(),
                                 formats.max_power_format.c_str(), clamp);
        ImGui::EndTable();
    }

    const std::int64_t unavailable = assembler_.tiles_unavailable();
    if (unavailable > 0) ImGui::Text("%lld tiles unavailable", static_cast<long long>(unavailable));

    // Leaving here when no knob was touched matters, because the shown bounds can lag behind
    // bounds_ while a new area is being assembled; applying them anyway would undo the pending
    // request.
    if (!changed && !arrow_active) return;
    if (renderer_.deselect_on_knob_change()) renderer_.set_tool(kZoomInToolId);
    logger_->debug("slider bounds: freq={} +- {} MHz, time={} +- {} sec", cf, bw / 2.0, ct, dur / 2.0);
    // Centre and half span give the edges: 100 MHz with a bandwidth of 10 MHz becomes 95e6 to
    // 105e6 Hz.
    PortalBounds requested(ct - dur / 2.0, ct + dur / 2.0, (cf - bw / 2.0) * 1e6, (cf + bw / 2.0) * 1e6, pmin, pmax);
    if (arrow_active) {
        // Each shift goes to both ends, so an arrow moves the range and keeps its span. A range
        // pushed past the collection is left for apply_bounds to have adjusted and its clipped
        // edges reported.
        requested.time_min += time_shift;
        requested.time_max += time_shift;
        requested.freq_min += freq_shift * 1e6;
        requested.freq_max += freq_shift * 1e6;
        requested.power_min += power_shift;
        requested.power_max += power_shift;
    }
    logger_->debug("Bounds: {}", requested.to_string());
    apply_bounds(requested, true, ViewChange::knobs);
}

}  // namespace telmora
