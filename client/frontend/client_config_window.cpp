// The configuration window (language, display, colormap, time direction, audible range
// with its test tone, backend tables, Add Backend), the help text's sections and the
// About window. Every change is published through Config::update, written at once and
// handed to every open portal in the same frame.

#include <imgui.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "client/frontend/client.h"
#include "client/portal/colormap_lut.h"
#include "common/config.h"
#include "common/constants.h"
#include "common/gui/eula_window.h"
#include "common/gui/icons.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"
#include "common/gui/open_source_notice.h"
#include "common/gui/usage_info.h"

// The array is declared without a bound, so its length has to come from the separate size symbol.
// C linkage keeps both names unmangled, to match how they are defined.
extern "C" const unsigned char telmora_explorer_quick_start_md[];
extern "C" const unsigned long telmora_explorer_quick_start_md_size;

namespace telmora {

namespace {

constexpr const char* kReleaseDate = "2025-08-19";
constexpr const char* kSupportEmail = "support@telmora.org";
constexpr const char* kInfoEmail = "info@telmora.org";
constexpr const char* kWebSite = "https://telmora.org";

// Makes a view over the bytes without copying them. The length is explicit, so the data needs no
// terminating zero.
std::string_view embedded(const unsigned char* bytes, unsigned long size) {
    return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

// The eight orientations as "N. Time <arrow>, Frequency <arrow>".
std::string direction_label(int direction) {
    struct Arrows {
        const char* time;
        const char* frequency;
    };
    // The position in this table is the stored time_direction, so reordering the rows would change
    // the meaning of saved settings. The menu's loop also counts on there being eight.
    static const Arrows kArrows[] = {
        {icons::arrow_down, icons::arrow_right}, {icons::arrow_right, icons::arrow_down},
        {icons::arrow_up, icons::arrow_right},   {icons::arrow_left, icons::arrow_down},
        {icons::arrow_down, icons::arrow_left},  {icons::arrow_right, icons::arrow_up},
        {icons::arrow_up, icons::arrow_left},    {icons::arrow_left, icons::arrow_up},
    };
    // The index is kept within the table, while the label counts from 1: direction 2 reads "3.
    // Time" with the up arrow, then "Frequency" with the right arrow.
    const Arrows& arrows = kArrows[std::clamp(direction, 0, 7)];
    return fmt::format("{}. Time {}, Frequency {}", direction + 1, arrows.time, arrows.frequency);
}

}  // namespace

// The view points at the embedded data, which lasts as long as the program, so callers may keep
// it.
std::string_view quick_start_text() {
    return embedded(telmora_explorer_quick_start_md, telmora_explorer_quick_start_md_size);
}

void Client::load_usage_info() { usage_info_ = split_usage_info(quick_start_text(), *logger_); }

// Draws the modal and gathers changes instead of making them on the spot. Each widget that reports
// a change appends a function to config_edits_ and sets changed; a single apply_config_edits call
// then publishes them together. Widgets read their values from config_ in each frame, so the
// published value is what they show next.
void Client::show_config_window() {
    const char* title = config_->strings->configuration.c_str();
    // config_open_ is the request and the popup follows it. ImGui also gets its address, so the
    // title bar's close button clears the request.
    if (config_open_ && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
    if (!ImGui::BeginPopupModal(title, &config_open_, ImGuiWindowFlags_AlwaysAutoResize)) return;
    bool changed = false;
    const Strings& strings = *config_->strings;
    std::vector<std::function<void(ConfigStruct&)>>& edits = config_edits_;

    static constexpr const char* kLanguages[] = {"English"};
    // With one language the clamp always gives 0, so any other stored number still selects a valid
    // entry. A further language needs a wider clamp, another name in the list and a larger count
    // in the Combo.
    int language = std::clamp(config_->language, 0, 0);
    if (ImGui::Combo(strings.language.c_str(), &language, kLanguages, 1)) {
        // The edit runs after this block has ended, so it captures the value and not a reference.
        // The strings are rebuilt in the same edit, so language and texts change together.
        edits.push_back([language](ConfigStruct& c) {
            c.language = language;
            c.strings = make_strings(language);
        });
        logger_->info("Language set to {}", kLanguages[language]);
        changed = true;
    }
    // Stored for the file; this build has no multi-viewport back end.
    bool viewports = config_->imgui.enable_viewports;
    if (ImGui::Checkbox(strings.enable_viewports.c_str(), &viewports)) {
        edits.push_back([viewports](ConfigStruct& c) { c.imgui.enable_viewports = viewports; });
        changed = true;
    }
    bool dark = config_->imgui.enable_dark_mode;
    if (ImGui::Checkbox(strings.enable_dark_mode.c_str(), &dark)) {
        // The style belongs to ImGui and is switched at once; the edit below only stores the
        // choice.
        if (dark) {
            ImGui::StyleColorsDark();
        } else {
            ImGui::StyleColorsLight();
        }
        edits.push_back([dark](ConfigStruct& c) { c.imgui.enable_dark_mode = dark; });
        changed = true;
    }
    float font_size = config_->imgui.font_size;
    if (ImGui::SliderFloat(strings.font_size.c_str(), &font_size, 8.0f, 32.0f, "%.1f")) {
        // The scale is relative to 13, so a size of 13 gives 1.0 and 26 gives 2.0.
        ImGui::GetIO().FontGlobalScale = font_size / 13.0f;
        edits.push_back([font_size](ConfigStruct& c) { c.imgui.font_size = font_size; });
        changed = true;
    }
    // A stored value outside 0 to 21 is shown as the nearest end, and is replaced in the
    // configuration only when the user picks an entry.
    int colormap = std::clamp(config_->client.portal.colormap, 0, 21);
    if (ImGui::Combo(strings.colormap.c_str(), &colormap, kColormapNames, kColormapCount)) {
        logger_->info("Colormap set to {}", colormap);
        edits.push_back([colormap](ConfigStruct& c) { c.client.portal.colormap = colormap; });
        changed = true;
    }
    show_time_direction_menu(changed);
    show_audible_range(changed);
    show_local_backends(changed, selected_backend_row_);
    show_http_backends(changed, selected_backend_row_);

    const char* add_backend = strings.backend_dialog.add_backend.c_str();
    if (ImGui::Button(add_backend)) {
        logger_->debug("Add Backend");
        ImGui::OpenPopup(add_backend);
    }
    // This popup is opened and begun inside the configuration window, so its id differs from that
    // of the dialog under the tabs even though the title is the same. show_login also ends it,
    // hence no EndPopup here.
    if (ImGui::BeginPopupModal(add_backend, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) show_login();

    if (changed) apply_config_edits();
    if (ImGui::Button(strings.buttons.ok.c_str())) {
        // The flag has to be cleared as well as the popup closed; otherwise the next call would
        // open the window again.
        config_open_ = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void Client::apply_config_edits() {
    std::vector<std::function<void(ConfigStruct&)>> edits;
    // The swap empties the member first, so no edit can be applied twice. The edits run in the
    // order they were queued, and a later one for the same setting wins.
    edits.swap(config_edits_);
    Config::update([&edits](ConfigStruct& c) {
        for (const auto& edit : edits) edit(c);
    });
    refresh_config();
    reload_portals();
    if (rerun_requested_) {
        rerun_requested_ = false;
        // The request is cleared before the rerun so that it is acted on once. When rerun()
        // returns false, the initializing flag is lowered here.
        if (!startup_->rerun()) startup_->set_initializing_backends(false);
    }
}

void Client::show_time_direction_menu(bool& changed) {
    const int current = std::clamp(config_->client.portal.time_direction, 0, 7);
    const std::string preview = direction_label(current);
    // BeginCombo is false while the list is closed, and EndCombo must not be called then.
    if (!ImGui::BeginCombo(config_->strings->spectrogram_direction.c_str(), preview.c_str())) return;
    for (int direction = 0; direction < 8; ++direction) {
        const bool selected = direction == current;
        if (ImGui::Selectable(direction_label(direction).c_str(), selected)) {
            // The direction is captured by value because the loop variable is gone by the time the
            // edit runs.
            config_edits_.push_back([direction](ConfigStruct& c) { c.client.portal.time_direction = direction; });
            logger_->info("Time direction set to {}", direction);
            changed = true;
        }
        if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
}

// Both test buttons drive the same tone. While it plays, either button stops it and the frequency
// passed in is ignored, so hearing the other limit takes a second press.
void Client::toggle_tone(float frequency) {
    if (tone_playing_) {
        stop_tone();
        return;
    }
    // The frequency is set before the device starts, so playback begins at the requested pitch.
    // Without a device the playing flag still changes, and with it the button's text.
    tone_->set_frequency(frequency);
    if (device_) device_->start();
    tone_playing_ = true;
}

void Client::stop_tone() {
    // Does nothing when no tone is playing, so the sliders can call it on each change without
    // checking.
    if (!tone_playing_) return;
    if (device_) device_->stop();
    tone_playing_ = false;
}

void Client::show_audible_range(bool& changed) {
    // The limits are copied from the configuration once and then live in members, which the
    // sliders edit directly. While the flag stays set, a change made to the configuration
    // elsewhere does not reach them.
    if (!audible_range_loaded_) {
        audible_min_ = config_->client.portal.audible_range.min;
        audible_max_ = config_->client.portal.audible_range.max;
        audible_range_loaded_ = true;
    }
    const Strings& strings = *config_->strings;
    const std::string button = tone_playing_ ? strings.stop : strings.test;
    // Each slider's range depends on the other value. With a maximum of 8000 the minimum runs from
    // 5 to 7000, and a typed 9000 becomes 7000.
    if (ImGui::SliderFloat(strings.min_audible_freq.c_str(), &audible_min_, 5.0f, audible_max_ - 1000.0f, "%.1f",
                           ImGuiSliderFlags_Logarithmic)) {
        // Typed values are not clamped by the slider; the 1000 Hz gap holds either way.
        audible_min_ = std::clamp(audible_min_, 5.0f, audible_max_ - 1000.0f);
        // The value is copied to a local so that the edit stores this number and does not depend
        // on the member when it runs later.
        const float value = audible_min_;
        config_edits_.push_back([value](ConfigStruct& c) { c.client.portal.audible_range.min = value; });
        logger_->info("Audible range min set to {}", value);
        changed = true;
        // A tone that is playing has the old frequency, so it is stopped instead of sounding on
        // beside a different number.
        stop_tone();
    }
    ImGui::SameLine();
    // Both buttons show the same text. The part after "##" is not displayed but gives each its own
    // id, without which ImGui could not tell them apart.
    if (ImGui::Button((button + "##min").c_str())) toggle_tone(audible_min_);
    if (ImGui::SliderFloat(strings.max_audible_freq.c_str(), &audible_max_, audible_min_ + 1000.0f, 10000.0f, "%.1f",
                           ImGuiSliderFlags_Logarithmic)) {
        // The mirror of the lower limit: with a minimum of 20, a typed 500 becomes 1020.
        audible_max_ = std::clamp(audible_max_, audible_min_ + 1000.0f, 10000.0f);
        const float value = audible_max_;
        config_edits_.push_back([value](ConfigStruct& c) { c.client.portal.audible_range.max = value; });
        logger_->info("Audible range max set to {}", value);
        changed = true;
        stop_tone();
    }
    ImGui::SameLine();
    if (ImGui::Button((button + "##max").c_str())) toggle_tone(audible_max_);
}

void Client::show_about() {
    const char* title = config_->strings->about.c_str();
    if (about_open_ && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
    // The size is set once, so a later resize by the user is kept. It is needed because this
    // window, unlike the configuration window, does not fit itself to its content.
    ImGui::SetNextWindowSize(ImVec2(300.0f, 400.0f), ImGuiCond_Once);
    if (!ImGui::BeginPopupModal(title, &about_open_)) return;
    // Built the first time the window is drawn and reused afterwards, which saves formatting it in
    // each frame.
    static const std::string heading =
        fmt::format("# {}\nVersion: {}\nDate: {}\n\n", config_->strings->explorer_title, kProgramVersion, kReleaseDate);
    render_markdown(heading, imgui_utils::markdown_config());
    // The numbered placeholders use each address twice, as the link's text and as its target.
    static const std::string contacts = fmt::format(
        "Support: [{0}](mailto:{0})\n\nGeneral enquiries: [{1}](mailto:{1})\n\nWeb site: [{2}]({2})\n", kSupportEmail,
        kInfoEmail, kWebSite);
    render_markdown(contacts, imgui_utils::markdown_config());
    ImGui::Separator();
    // The long texts are rendered only while their header is expanded.
    if (ImGui::CollapsingHeader("EULA")) render_markdown(eula_text(), imgui_utils::markdown_config());
    if (ImGui::CollapsingHeader("Open Source Licenses")) {
        render_markdown(open_source_notice_text(),
                        imgui_utils::markdown_config());
    }
    if (ImGui::Button(config_->strings->buttons.ok.c_str())) {
        about_open_ = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace telmora
