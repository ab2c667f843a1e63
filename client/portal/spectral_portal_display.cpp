// The portal's display additions: the colour bar beside the spectrogram, the display
// controls below the knobs, the collection's display settings and "Export view".

#include <cstdlib>
#include <system_error>

#include <imgui.h>

#include "client/overlays/axes_layer.h"
#include "client/overlays/builtin_overlays.h"
#include "client/overlays/colour_bar.h"
#include "client/portal/colour_range_estimate.h"
#include "client/portal/spectral_portal.h"
#include "client/portal/view_export.h"

namespace telmora {

// HOME counts only when it is set, not empty and names an existing directory; the error_code
// overload turns a failed lookup into false instead of an exception. Otherwise the configured
// share path is returned as it stands, without a check that it exists.
std::filesystem::path SpectralPortal::default_export_folder(const ConfigStruct& config) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        std::error_code error;
        if (std::filesystem::is_directory(home, error)) return home;
    }
    return config.share_path;
}

// A stored colour range replaces only the power limits of bounds_; time and frequency stay. The
// range is settled before opened_with, so display_ is told the limits really in force, stored or
// not.
void SpectralPortal::apply_display_settings() {
    const CollectionDisplaySettings& stored = display_.stored();
    if (stored.colour_range) {
        bounds_.power_min = stored.colour_range->low;
        bounds_.power_max = stored.colour_range->high;
    }
    display_area_->psd_follows_colour_range = stored.psd_follows_colour_range;
    display_.opened_with(PowerRange{bounds_.power_min, bounds_.power_max});
}

int SpectralPortal::shown_colormap() const {
    return display_.own_colormap().value_or(config_->client.portal.colormap);
}

// Overwrites the power limits of a request with the current ones and lets its time and frequency
// through. It locks bounds_mutex_, which is not recursive, so the caller must not hold it.
PortalBounds SpectralPortal::with_kept_colour_range(PortalBounds requested) {
    if (!display_.keeps_colour_range()) return requested;
    std::lock_guard lock(bounds_mutex_);
    requested.power_min = bounds_.power_min;
    requested.power_max = bounds_.power_max;
    return requested;
}

// Null when no layer is registered under the axes id or when that layer is not an AxesLayer;
// colour_bar_room then reserves no width.
std::shared_ptr<TickDimens> SpectralPortal::axis_tick_dimens() const {
    const auto& overlays = renderer_.overlay_map();
    const auto axes = overlays.find("com.telmora.axes");
    if (axes == overlays.end()) return nullptr;
    const auto* layer = dynamic_cast<const AxesLayer*>(axes->second.get());
    return layer != nullptr ? layer->tick_dimens() : nullptr;
}

float SpectralPortal::colour_bar_room() const {
    const auto dims = axis_tick_dimens();
    if (!dims) return 0.0f;
    return static_cast<float>(colour_bar_width(*dims)) + ImGui::GetStyle().ItemSpacing.x;
}

// The range comes from the display area's bounds, those of the last drawn picture, and not from
// bounds_, which may already hold a newer request. The bar gets the spectrogram's row count so
// that both stand level.
const cv::Mat& SpectralPortal::colour_bar_picture() {
    const cv::Mat* spectrogram = renderer_.spec_image();
    const PortalBounds shown = display_area_->bounds;
    return display_.colour_bar(spectrogram->rows, display_area_->colormap, PowerRange{shown.power_min, shown.power_max},
                               axis_tick_dimens());
}

void SpectralPortal::show_colour_bar() {
    const cv::Mat& bar = colour_bar_picture();
    if (bar.empty()) return;
    ImGui::SameLine();
    show_picture(&bar, display_.colour_bar_texture());
}

void SpectralPortal::show_display_controls() {
    const auto auto_range = [this] {
        // show_controls is handed this function and may run it, so the display area's mutex must
        // not be held around that call.
        std::lock_guard lock(display_area_->mutex);
        return visible_colour_range(display_area_->spectrum, display_area_->mask);
    };
    const auto export_to = [this](const std::filesystem::path& file) { return export_view(file); };
    const PortalDisplay::Requests requests =
        display_.show_controls(display_area_->colormap, display_area_->psd_follows_colour_range, auto_range, export_to);
    if (requests.colour_range) {
        if (renderer_.deselect_on_knob_change()) renderer_.set_tool(kZoomInToolId);
        // Starting from the current bounds keeps time and frequency: a request for -90 to -30 dB
        // replaces just power_min and power_max.
        PortalBounds wanted = bounds();
        wanted.power_min = requests.colour_range->low;
        wanted.power_max = requests.colour_range->high;
        logger_->debug("Auto colour range: {} to {} dB", wanted.power_min, wanted.power_max);
        apply_bounds(wanted, true, ViewChange::knobs);
    }
    if (requests.colormap) {
        display_area_->colormap = *requests.colormap;
        std::lock_guard lock(display_area_->mutex);
        display_area_->recolour = true;
    }
    if (requests.psd_follows_colour_range) {
        display_area_->psd_follows_colour_range = *requests.psd_follows_colour_range;
        std::lock_guard lock(display_area_->mutex);
        display_area_->redraw = true;
    }
    // Read again, because apply_bounds above may have changed the limits since the controls were
    // drawn.
    const PortalBounds now = bounds();
    const bool busy = ImGui::IsAnyItemActive() || ImGui::IsMouseDown(ImGuiMouseButton_Left);
    display_.remember(PowerRange{now.power_min, now.power_max}, display_area_->psd_follows_colour_range, busy);
}

std::string SpectralPortal::export_view(const std::filesystem::path& file) {
    const cv::Mat* spectrogram = renderer_.spec_image();
    const cv::Mat* psd = renderer_.psd_image();
    // Checked before colour_bar_picture, which takes its height from the spectrogram.
    if (spectrogram->empty() || psd->empty()) return "the view has no pictures yet";
    const cv::Mat picture = compose_view_picture(*spectrogram, colour_bar_picture(), *psd,
                                                 TimeDirection::is_vertical(display_area_->time_direction));
    const std::string failure = write_png(file, picture);
    if (failure.empty()) {
        logger_->info("View exported to {}", file.string());
    } else {
        logger_->warn("View not exported: {}", failure);
    }
    return failure;
}

}  // namespace telmora
