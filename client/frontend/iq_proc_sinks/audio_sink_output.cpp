// The audio sink's output window: playback controls, progress, FFT order and Stokes
// choice, the knobs over the shown ranges, and the two pictures.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <thread>

#include <GL/gl.h>
#include <imgui.h>

#include "client/frontend/iq_proc_sinks/audio_sink.h"
#include "client/frontend/iq_proc_sinks/audio_view_layout.h"
#include "client/frontend/iq_proc_sinks/stokes_spectrum.h"
#include "client/portal/portal_sliders.h"
#include "client/portal/texture_upload.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/strings.h"

namespace telmora {
namespace {

// Share of the shown width that a held arrow moves a range in one GUI frame. With 10 s shown, each
// frame shifts the time by 0.2 s, so the speed follows the zoom and the frame rate.
constexpr float kArrowStep = 0.02f;

// Borrowed pointers, to literals or into a Strings record, so a filled struct must not outlive
// that record.
struct KnobFormats {
    const char* bandwidth;
    const char* duration;
    const char* center_freq;
    const char* center_time;
    const char* min_power;
    const char* max_power;
};

// A null record selects the built-in English literals. center_time is a date pattern for
// slider_time, while the others are printf formats that take one double.
KnobFormats knob_formats(const Strings* strings) {
    if (strings == nullptr) {
        return {"Bandwidth: %0.6f MHz", "Duration: %0.2f s", "Center Freq: %0.2f MHz",
                "Center Time: %Y-%m-%d %H:%M:%S", "Min Power: %0.2f dB", "Max Power: %0.2f dB"};
    }
    const auto& info = strings->signal_info;
    return {info.bandwidth_format.c_str(),   info.duration_format.c_str(),  info.center_freq_format.c_str(),
            info.center_time_format.c_str(), info.min_power_format.c_str(), info.max_power_format.c_str()};
}

// True in every frame in which the arrow is held down.
bool arrow_held(const char* id, ImGuiDir direction) {
    // The click result is dropped because it does not report a held button. IsItemActive refers to
    // the last submitted item, so nothing may be drawn between these two calls.
    ImGui::ArrowButton(id, direction);
    return ImGui::IsItemActive();
}

}  // namespace

void AudioSink::release_textures() {
    // Textures live in the window's context, reachable from its thread only.
    if (std::this_thread::get_id() != imgui_utils::gui_thread_id()) return;
    // Zero stands for "no texture". Resetting each name makes a second call harmless and keeps
    // show_output from drawing a deleted texture.
    for (unsigned int* texture : {&spectrogram_texture_, &psd_texture_}) {
        if (*texture == 0) continue;
        const GLuint name = *texture;
        glDeleteTextures(1, &name);
        *texture = 0;
    }
}

// Runs once per GUI frame. Controls come first because the space they leave sets the size of the
// pictures, and the knobs may change the shown range before the pictures are uploaded and drawn.
void AudioSink::show_output() {
    ImGui::Text("Audio Sink");
    ImGui::Separator();
    // Read once, so the status text and the disabled buttons agree within a frame even if another
    // thread changes the state.
    const std::int32_t current = state();
    switch (current) {
        case kNotStarted: ImGui::Text("Not started"); break;
        case kProcessing: ImGui::Text("Processing data %c", imgui_utils::spinner()); break;
        case kReady: break;
        case kFailed: gui::wrapped_text(ImVec4(1, 0, 0, 1), "Error occurred while processing data"); break;
        default:
            ImGui::Text("Sorry, developer error.");
            logger_->error("What state are we in? This is the AudioSink::show_output");
            break;
    }
    ImGui::BeginDisabled(current != kReady || !ready_);
    if (ImGui::Button("Play##audio_sink")) play();
    ImGui::SameLine();
    if (ImGui::Button("Stop##audio_sink")) stop();
    ImGui::EndDisabled();
    if (!device_error_.empty()) {
        ImGui::SameLine();
        gui::wrapped_text(ImVec4(1, 0, 0, 1), "No audio playback: " + device_error_);
    }

    std::uint64_t cursor = 0;
    // When the cursor cannot be read, end_frame_ takes its place, so the check below also ends a
    // running playback.
    if (source_->get_cursor(&cursor) != AudioResult::success) {
        logger_->error("Failed to get cursor position");
        cursor = end_frame_;
    }
    shown_cursor_ = cursor;
    // The end of playback is noticed here by polling once per frame. end_frame_ follows the end of
    // the shown time range, so playback can end before the end of the audio.
    if (cursor >= end_frame_ && playing_) {
        if (device_) device_->pause();
        playing_ = false;
    }
    const std::uint64_t length = length_;
    // Without audio the length is zero and the division is skipped. Otherwise a cursor at 24000 of
    // 96000 frames gives 0.25, capped at 1.
    progress_ = length == 0 ? 0.0f
                            : std::min(1.0f, static_cast<float>(static_cast<double>(cursor) / static_cast<double>(length)));
    ImGui::ProgressBar(progress_, ImVec2(25.0f * ImGui::GetFontSize(), 0.0f), "");
    ImGui::Text("%s", audio_time_text(cursor, length).c_str());
    ImGui::Separator();

    // The slider edits a local copy, since ImGui needs a plain int pointer and fft_order_ is
    // atomic.
    int order = fft_order_;
    if (ImGui::SliderInt("FFT Order", &order, 4, 16, "%d")) set_fft_order(order);
    ImGui::Text("FFT Size = 2^%d = %d", static_cast<int>(fft_order_), 1 << fft_order_);

    const std::int64_t stokes = stokes_index();
    if (ImGui::BeginCombo("Stokes Parameter##audio_sink", stokes_name().c_str())) {
        for (std::size_t i = 0; i < stokes_names.size(); ++i) {
            const bool selected = static_cast<std::int64_t>(i) == stokes;
            if (ImGui::Selectable(stokes_names[i], selected)) set_stokes_index(static_cast<std::int64_t>(i));
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    // The power range is reset before the request, so a worker woken by it does not begin with the
    // old range.
    if (ImGui::Button("Update##audio_sink_vis")) {
        reset_power_range();
        request_recalc();
    }

    draw_knobs();

    if (display_has_data()) {
        // Held through drawing and upload, as draw_view requires, so the pixels are not replaced
        // while they are copied to the textures.
        std::lock_guard lock(images_mutex_);
        // The cursor moves only during playback here, so otherwise the picture as last drawn is
        // uploaded again.
        if (playing_) draw_view();
        if (!spectrogram_image_.empty() && !images_.psd_output.empty()) {
            mat_to_texture(spectrogram_image_, spectrogram_texture_);
            mat_to_texture(images_.psd_output, psd_texture_);
            // Sizes are stored together with the upload, so the Image calls below match the
            // textures without needing the images lock.
            spectrogram_texture_size_ = spectrogram_image_.size();
            psd_texture_size_ = images_.psd_output.size();
        }
    }

    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float spacing = ImGui::GetFrameHeightWithSpacing();
    bool changed = false;
    {
        // Covers the comparison only. It is released before set_content_size, because std::mutex
        // is not recursive and a second lock on this thread would deadlock.
        std::lock_guard lock(size_mutex_);
        changed = available.x != content_width_ || available.y != content_height_;
    }
    // A window with no more than one row of controls left keeps the previous picture sizes.
    if (available.x > 0.0f && spacing < available.y && changed) {
        logger_->debug("Content Size: {}x{}", available.x, available.y);
        set_content_size(available.x, available.y, spacing);
    }

    if (spectrogram_texture_ != 0 && psd_texture_ != 0) {
        const auto texture_id = [](unsigned int name) {
            return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
        };
        ImGui::Image(texture_id(spectrogram_texture_),
                     ImVec2(static_cast<float>(spectrogram_texture_size_.width),
                            static_cast<float>(spectrogram_texture_size_.height)));
        // With time running horizontally the PSD sits to the right of the spectrogram; with
        // vertical time it goes below.
        if (!TimeDirection::is_vertical(time_direction())) ImGui::SameLine();
        ImGui::Image(texture_id(psd_texture_), ImVec2(static_cast<float>(psd_texture_size_.width),
                                                      static_cast<float>(psd_texture_size_.height)));
    }
}

// Turns the shown bounds into centres and widths, lets the widgets edit these local copies, then
// writes all six bounds back if something moved. The cursor, the end frame and the recomputation
// follow from the new bounds.
void AudioSink::draw_knobs() {
    // Kept alive for the whole method, because the formats may point into its strings.
    const auto config = current_config();
    const KnobFormats formats = knob_formats(config ? config->strings.get() : nullptr);
    PortalBounds shown;
    PortalBounds extent;
    std::int32_t direction = 0;
    {
        std::lock_guard lock(display_->mutex);
        shown = display_->bounds;
        extent = extent_;
        direction = display_->time_direction;
    }
    const bool vertical = TimeDirection::is_vertical(direction);
    // Bounds are in Hz, knobs in MHz: 1000 to 4000 Hz gives a bandwidth of 0.003 and a centre of
    // 0.0025.
    double bandwidth = (shown.freq_max - shown.freq_min) * 1e-6;
    double duration = shown.time_max - shown.time_min;
    double centre_freq = (shown.freq_min + shown.freq_max) / 2.0 * 1e-6;
    double centre_time = (shown.time_min + shown.time_max) / 2.0;
    double power_min = shown.power_min;
    double power_max = shown.power_max;
    const double extent_bandwidth = (extent.freq_max - extent.freq_min) * 1e-6;
    const double extent_duration = extent.time_max - extent.time_min;
    double freq_shift = 0.0;
    double time_shift = 0.0;
    double power_shift = 0.0;
    bool changed = false;
    bool held = false;
    const ImGuiSliderFlags clamp = ImGuiSliderFlags_AlwaysClamp;

    // EndTable may only be called after BeginTable returned true, hence the early return. No
    // bounds change in such a frame.
    if (!ImGui::BeginTable("##audio_bounds_sliders", 2, ImGuiTableFlags_BordersInnerV)) return;
    ImGui::TableSetupColumn("##audio_sliders_col_0", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("##audio_sliders_col_1", ImGuiTableColumnFlags_WidthStretch);
    // Width of one arrow button with its gap. Negative item widths in multiples of it leave room
    // for the arrows to the right of a slider.
    const float arrow = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.x;

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-1.0f);
    // The range can be zoomed to between 1% and 100% of the extent. The |= operator still
    // evaluates the slider when changed is already true, so every widget is drawn.
    changed |= slider_double("##audio_bw_slider", bandwidth, 0.01 * extent_bandwidth, extent_bandwidth,
                             formats.bandwidth, clamp);
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-1.0f);
    changed |= slider_double("##audio_dur_slider", duration, 0.01 * extent_duration, extent_duration,
                             formats.duration, clamp);

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-2.0f * arrow);
    changed |= slider_double("##audio_freq_slider", centre_freq, extent.freq_min * 1e-6, extent.freq_max * 1e-6,
                             formats.center_freq, clamp);
    ImGui::SameLine();
    // Arrows point along the frequency axis on screen, which is horizontal when time runs
    // vertically.
    if (arrow_held("##audio_inc_freq", vertical ? ImGuiDir_Left : ImGuiDir_Up)) {
        freq_shift -= kArrowStep * bandwidth;
        held = true;
    }
    ImGui::SameLine();
    if (arrow_held("##audio_sink_dec_freq", vertical ? ImGuiDir_Right : ImGuiDir_Down)) {
        freq_shift += kArrowStep * bandwidth;
        held = true;
    }
    ImGui::TableSetColumnIndex(1);
    if (arrow_held("##audio_sink_inc_time", vertical ? ImGuiDir_Up : ImGuiDir_Left)) {
        time_shift += kArrowStep * duration;
        held = true;
    }
    ImGui::SameLine();
    if (arrow_held("##audio_sink_dec_time", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
        time_shift -= kArrowStep * duration;
        held = true;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1.0f);
    changed |= slider_time("##audio_sink_center_time_slider", centre_time, extent.time_min, extent.time_max,
                           formats.center_time, clamp);

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-arrow);
    // Stays at least 1 dB below the maximum. The maximum slider further down uses the value edited
    // here, so the two cannot cross.
    changed |= slider_double("##audio_sink_min_power_slider", power_min, extent.power_min, power_max - 1.0,
                             formats.min_power, clamp);
    ImGui::SameLine();
    if (arrow_held("##audio_sink_inc_power", vertical ? ImGuiDir_Up : ImGuiDir_Left)) {
        // One shift is added to both power limits, which moves the range and keeps its width.
        power_shift += kArrowStep * (power_max - power_min);
        held = true;
    }
    ImGui::TableSetColumnIndex(1);
    if (arrow_held("##audio_sink_dec_power", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
        power_shift -= kArrowStep * (power_max - power_min);
        held = true;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1.0f);
    changed |= slider_double("##audio_sink_max_power_slider", power_max, power_min + 1.0, extent.power_max,
                             formats.max_power, clamp);
    ImGui::EndTable();

    // Arrows leave the slider values untouched, so a held one has to be tested separately.
    if (!changed && !held) return;
    {
        std::lock_guard lock(display_->mutex);
        PortalBounds& bounds = display_->bounds;
        // A centre of 5 s, a duration of 4 s and a shift of 0.08 s give 3.08 to 7.08 s.
        bounds.time_min = centre_time - duration / 2.0 + time_shift;
        bounds.time_max = centre_time + duration / 2.0 + time_shift;
        bounds.freq_min = (centre_freq - bandwidth / 2.0 + freq_shift) * 1e6;
        bounds.freq_max = (centre_freq + bandwidth / 2.0 + freq_shift) * 1e6;
        bounds.power_min = power_min + power_shift;
        bounds.power_max = power_max + power_shift;
    }
    // Comes after the new bounds are stored, because the cursor is taken from the start of the
    // shown time range, and after the lock is released.
    seek_audio_cursor();
    {
        std::lock_guard lock(display_->mutex);
        const double width = extent_.time_max - extent_.time_min;
        // Position of the shown end within the extent. For an extent of 0 to 10 s, an end at 7.5 s
        // and 480000 frames, this gives 0.75 and frame 360000. An extent of zero width gives 0.
        const double fraction = width == 0.0 ? 0.0 : (display_->bounds.time_max - extent_.time_min) / width;
        // Arrow shifts are added after the sliders clamp, so this can be negative or exceed the
        // length. Negative and non-finite values become 0, and the cap at 1e18 keeps the
        // conversion to an integer defined.
        const double frame = fraction * static_cast<double>(length_);
        // Past the last frame the cursor never gets: the end frame stays within the audio.
        end_frame_ = frame > 0.0 && std::isfinite(frame)
                         ? std::min<std::uint64_t>(static_cast<std::uint64_t>(std::min(frame, 1e18)), length_)
                         : 0;
    }
    // Last step, so the worker is asked only once the bounds and the end frame are in place. A
    // held arrow repeats the request in each frame.
    request_recalc();
}

}  // namespace telmora
