#pragma once
// What a portal adds for reading its views and keeping them: the colour bar beside the
// spectrogram, the display controls ("Auto", the colour map, whether the PSD follows the
// colour range, "Export view" with its folder) and the collection's display settings,
// remembered from one opening to the next (display_settings.h).
//
// GUI thread only. The portal applies what the controls ask for; this keeps the state.

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "client/overlays/tick_dimens.h"
#include "client/portal/display_settings.h"
#include "client/portal/psd_range.h"
#include "common/gui/directory_picker.h"

namespace telmora {

class PortalDisplay {
public:
    // `object`: the observed object's name, the start of exported file names.
    PortalDisplay(std::string collection_id, std::string object, std::filesystem::path settings_file,
                  std::filesystem::path default_export_folder);

    // The settings stored for the collection when the portal opened.
    const CollectionDisplaySettings& stored() const { return stored_; }
    // The colour map chosen for this collection, if any.
    std::optional<int> own_colormap() const { return own_colormap_; }
    // Whether the collection has a colour range of its own, which requests of the
    // application (opening it again, a tag) leave as it is.
    bool keeps_colour_range() const { return kept_.colour_range.has_value(); }

    // What the user asked for in one frame of the controls.
    struct Requests {
        std::optional<PowerRange> colour_range;
        std::optional<int> colormap;
        std::optional<bool> psd_follows_colour_range;
    };
    // Draws "Auto", "Colour map", "PSD follows colour range" and "Export view" on one line,
    // and the export popup. `auto_range` gives the visible data's range for "Auto";
    // `export_to` writes the view to a file and returns why it could not (empty when
    // written).
    Requests show_controls(int colormap, bool psd_follows_colour_range,
                           const std::function<std::optional<PowerRange>()>& auto_range,
                           const std::function<std::string(const std::filesystem::path&)>& export_to);

    // The colour range the portal opened with (the stored one, or the request's).
    void opened_with(PowerRange colour_range) { opening_range_ = colour_range; }
    // Keeps what is shown as the collection's settings once it differs from what was kept
    // and the user has let go of every control (a dragged slider is written once).
    void remember(PowerRange colour_range, bool psd_follows_colour_range, bool user_busy);

    // Where "Export view" writes: the remembered folder, else the default.
    const std::filesystem::path& export_folder() const { return export_folder_; }
    void set_export_folder(const std::filesystem::path& folder);
    // The file the next export writes: a new name in the export folder.
    std::filesystem::path next_export_path(std::time_t now) const;
    // What the last export said: "Saved <path>" or why it failed.
    const std::string& export_result() const { return export_result_; }
    bool export_failed() const { return export_failed_; }
    void note_export(const std::filesystem::path& path, const std::string& failure);

    // The colour bar picture (RGBA) for a spectrogram of `height` rows; drawn again only when
    // its size, colours or range change. Empty without a font.
    const cv::Mat& colour_bar(int height, int colormap, PowerRange range, const std::shared_ptr<TickDimens>& dims);
    unsigned int& colour_bar_texture() { return colour_bar_texture_; }

private:
    void show_export_popup(const std::function<std::string(const std::filesystem::path&)>& export_to);

    std::string collection_id_;
    std::string object_;
    DisplaySettingsFile file_;
    CollectionDisplaySettings stored_;
    CollectionDisplaySettings kept_;  // what the file holds for the collection now
    std::optional<int> own_colormap_;
    PowerRange opening_range_{0.0, 0.0};
    std::filesystem::path export_folder_;
    std::string export_result_;
    bool export_failed_ = false;
    gui::DirectoryPicker export_picker_{"Export Folder"};

    cv::Mat colour_bar_;
    unsigned int colour_bar_texture_ = 0;
    // What the colour bar picture was drawn for.
    int bar_height_ = -1;
    int bar_colormap_ = -1;
    PowerRange bar_range_{0.0, 0.0};
    const TickDimens* bar_dims_ = nullptr;
};

}  // namespace telmora
