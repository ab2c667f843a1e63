/*
 * Checks whether a run may start, requests it from the handler and draws the popups that report
 * the outcome. Both start functions go through raw_data_refusal, so they apply the same limits;
 * one returns the refusal as text, the other opens a popup. Popups are matched by title, so
 * opening and drawing must use the same constants.
 */
#include "client/overlays/raw_data_panel.h"

#include <memory>

#include <imgui.h>

#include "common/gui/wrapped_text.h"

namespace telmora {

std::optional<RawDataRefusal> raw_data_refusal(const IQProcHandler& handler, const PortalBounds* bounds) {
    if (bounds == nullptr) return kNoTagSelected;
    if (!handler.enough_memory(*bounds)) return kNotEnoughMemory;
    if (!handler.short_enough(*bounds)) return kTooMuchData;
    return std::nullopt;
}

std::string request_raw_data_run(IQProcHandler& handler, const PortalBounds& bounds, const std::string& proc_id) {
    const auto refusal = raw_data_refusal(handler, &bounds);
    if (refusal) return refusal->text;
    // The handler gets its own copy of the bounds, so the caller's may change or go away
    // afterwards.
    handler.request_proc(std::make_shared<const PortalBounds>(bounds), proc_id);
    return {};
}

const char* start_raw_data_run(IQProcHandler& handler, const PortalBounds* bounds, const std::string& proc_id) {
    const auto refusal = raw_data_refusal(handler, bounds);
    const char* popup = refusal ? refusal->popup : kRawDataPopup;
    // A null bounds has already produced a refusal, so the dereference is never reached with null.
    if (!refusal) handler.request_proc(std::make_shared<const PortalBounds>(*bounds), proc_id);
    ImGui::OpenPopup(popup);
    return popup;
}

void draw_raw_data_refusals() {
    for (const RawDataRefusal& refusal : {kNoTagSelected, kNotEnoughMemory, kTooMuchData}) {
        if (!ImGui::BeginPopupModal(refusal.popup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) continue;
        gui::wrapped_text(refusal.text);
        if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

void draw_raw_data_popup(IQProcHandler& handler) {
    // Room for the audio sink's views; the file sink's popup sizes itself.
    const std::int32_t flags = handler.sink_window_flags();
    if ((flags & ImGuiWindowFlags_AlwaysAutoResize) == 0) ImGui::SetNextWindowSize(ImVec2(800.0f, 600.0f));
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of 0.5 centres the window: on a 1920 x 1080 display, an 800 x 600 popup has its
    // corner at 560, 240.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(kRawDataPopup, nullptr, flags)) {
        handler.show_progress();
        if (ImGui::Button("Close##demodulation")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

}  // namespace telmora
