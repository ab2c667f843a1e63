/*
 * Draws the review window each frame and applies its buttons, combos and text boxes to the
 * renderer's candidate queue. Drawing, label choices and accepting walk a snapshot of shared
 * pointers, so the mutex is free again before widgets or the handler run; removals and the search
 * for the first selected candidate hold it throughout. The mutex guards the list, not the fields
 * of the candidates in it. Accepted candidates stay listed until the handler has nothing left to
 * save, and then the saved ones are removed by uuid.
 */
#include "client/overlays/candidate_tag_review.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <imgui.h>

#include "client/backends/tag_labels.h"
#include "client/overlays/overlay_renderer.h"
#include "client/frontend/iq_proc_sinks/processor_names.h"
#include "client/overlays/raw_data_panel.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"

namespace telmora {

namespace {

// Includes the terminating zero, so the edit box holds at most 2047 bytes of text.
constexpr std::size_t kDescriptionBytes = 2048;

// The shared pointers keep a candidate alive even if it leaves the list while the caller walks the
// copy. Changes made through them reach the listed candidates.
std::vector<std::shared_ptr<CandidateTag>> snapshot(CandidateTagQueue& queue) {
    std::lock_guard lock(queue.mutex);
    return {queue.tags.begin(), queue.tags.end()};
}

void description_box(CandidateTag& candidate) {
    char buffer[kDescriptionBytes];
    const std::size_t length = std::min(candidate.description.size(), kDescriptionBytes - 1);
    std::memcpy(buffer, candidate.description.data(), length);
    buffer[length] = '\0';
    const float font = ImGui::GetFontSize();
    // The box is sized to its text, measured with wrapping at 40 font sizes. The minimum of 20 by
    // 2 font sizes leaves an empty description a place to click.
    ImVec2 size = ImGui::CalcTextSize(buffer, nullptr, false, 40.0f * font);
    size.x = std::max(size.x, 20.0f * font);
    size.y = std::max(size.y, 2.0f * font);
    if (ImGui::InputTextMultiline("##tag_description", buffer, sizeof(buffer), size,
                                  ImGuiInputTextFlags_AllowTabInput)) {
        // The buffer is refilled from the candidate every frame, so an edit has to be stored in
        // the frame that reports it.
        candidate.description = buffer;
    }
}

// Fills columns 3 and 4 of the current table row. The widget ids are the same for every candidate,
// so the caller must have pushed an id for the row.
void label_combos(CandidateTagQueue& queue, CandidateTag& candidate, const std::vector<PrimaryLabel>& labels) {
    ImGui::TableSetColumnIndex(3);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##primary_tag_id", primary_label_name(labels, candidate.primary_id).c_str())) {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            // The selectable has an empty visible label and the name is drawn over it as plain
            // text. Names that are equal or contain "##" therefore neither clash as ids nor lose
            // characters.
            if (ImGui::Selectable("##primary", static_cast<std::int64_t>(i) == candidate.primary_id)) {
                choose_primary_label(queue, candidate, static_cast<std::int64_t>(i));
            }
            // The hover test refers to the last item, so it has to come before the name is drawn.
            if (ImGui::IsItemHovered()) gui::wrapped_tooltip(labels[i].description);
            ImGui::SameLine(0.0f, 0.0f);
            ImGui::TextUnformatted(labels[i].name.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::TableSetColumnIndex(4);
    // The primary id is read again after its combo, so a choice made just above already decides
    // which secondary labels this frame offers.
    const std::int64_t p = primary_label_position(labels, candidate.primary_id);
    if (p < 0 || labels[static_cast<std::size_t>(p)].secondary_labels.empty()) {
        ImGui::TextUnformatted("--");
        return;
    }
    const auto& secondary = labels[static_cast<std::size_t>(p)].secondary_labels;
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##secondary_tag_id",
                          secondary_label_name(labels, candidate.primary_id, candidate.secondary_id).c_str())) {
        for (std::size_t j = 0; j < secondary.size(); ++j) {
            ImGui::PushID(static_cast<int>(j));
            if (ImGui::Selectable("##secondary", static_cast<std::int64_t>(j) == candidate.secondary_id)) {
                choose_secondary_label(queue, candidate, static_cast<std::int64_t>(j));
            }
            if (ImGui::IsItemHovered()) gui::wrapped_tooltip(secondary[j].description);
            ImGui::SameLine(0.0f, 0.0f);
            ImGui::TextUnformatted(secondary[j].name.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
}

void candidate_table(CandidateTagQueue& queue) {
    // Fetched once, so that all rows of a frame index the same label list.
    const auto labels = current_tag_labels();
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                  ImGuiTableFlags_Hideable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersH |
                                  ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
    // EndTable may only be called when BeginTable returned true, hence the early return. The 9
    // must match the columns set up below and the indices 0 to 8 used in the rows.
    if (!ImGui::BeginTable("##candidate_tags_table", 9, flags)) return;
    // Combo boxes fill their column and have no width of their own: start the columns wide
    // enough for a label.
    const float font = ImGui::GetFontSize();
    const ImGuiTableColumnFlags fixed = ImGuiTableColumnFlags_WidthFixed;
    ImGui::TableSetupColumn("Index", fixed, 4.0f * font);
    ImGui::TableSetupColumn("UUID", ImGuiTableColumnFlags_DefaultHide | fixed, 28.0f * font);
    ImGui::TableSetupColumn("Select", fixed, 4.0f * font);
    ImGui::TableSetupColumn("Primary ID", fixed, 12.0f * font);
    ImGui::TableSetupColumn("Secondary ID", fixed, 12.0f * font);
    ImGui::TableSetupColumn("Description", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Backend", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Collect ID", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Username", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableHeadersRow();
    int n = 0;
    // The mutex must be free while rows are drawn: choosing a label inside a row locks it again
    // through snapshot, which would deadlock if the loop still held it.
    for (const auto& candidate : snapshot(queue)) {
        ImGui::PushID(n);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::Text("%d", n);
        ImGui::TableSetColumnIndex(1);
        ImGui::Text("Tag UUID: %s", candidate->uuid.c_str());
        ImGui::TableSetColumnIndex(2);
        // The checkbox has already flipped the flag when it returns true, so the count follows the
        // new value. The test against zero keeps the unsigned count from wrapping around.
        if (ImGui::Checkbox("##select_tag", &candidate->selected)) {
            if (candidate->selected) {
                ++queue.selected_count;
            } else if (queue.selected_count > 0) {
                --queue.selected_count;
            }
        }
        label_combos(queue, *candidate, labels);
        ImGui::TableSetColumnIndex(5);
        description_box(*candidate);
        ImGui::TableSetColumnIndex(6);
        ImGui::Text("Backend: %s", candidate->backend.c_str());
        ImGui::TableSetColumnIndex(7);
        ImGui::Text("Collect ID: %s", candidate->collect_id.c_str());
        ImGui::TableSetColumnIndex(8);
        ImGui::Text("Username: %s", candidate->username.c_str());
        ImGui::PopID();
        ++n;
    }
    ImGui::EndTable();
}

// The processor chosen in the method list: one choice for every portal.
std::size_t selected_proc = 0;

// Returns a shared pointer rather than a reference, so the candidate outlives the lock even if it
// is then removed from the list. Null when nothing is selected.
std::shared_ptr<CandidateTag> first_selected(CandidateTagQueue& queue) {
    std::lock_guard lock(queue.mutex);
    for (const auto& candidate : queue.tags) {
        if (candidate->selected) return candidate;
    }
    return nullptr;
}

void method_combo(const IQProcHandler& handler) {
    // The choice is shared by all portals, whose handlers may offer different numbers of methods:
    // choice 4 falls back to 0 where there are only 3. With no methods 0 is still out of range, so
    // the count is tested before an id is read.
    if (selected_proc >= handler.num_procs()) selected_proc = 0;
    const std::string preview = handler.num_procs() > 0 ? processor_name(handler.proc_id(selected_proc)) : "";
    if (!ImGui::BeginCombo("Method##demodulation", preview.c_str())) return;
    for (std::size_t i = 0; i < handler.num_procs(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(processor_name(handler.proc_id(i)).c_str(), i == selected_proc)) selected_proc = i;
        if (ImGui::IsItemHovered()) gui::wrapped_tooltip(handler.proc_description(i));
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

void raw_data_panel(CandidateTagQueue& queue, IQProcHandler& handler) {
    ImGui::TextUnformatted("Raw Data Processing");
    method_combo(handler);
    ImGui::SameLine();
    if (ImGui::Button("Settings##demodulation")) ImGui::OpenPopup(IQProcHandler::kSettingsPopup);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Open settings window for the selected process method.");
    handler.show_proc_settings(selected_proc);
    ImGui::SameLine();
    // The button stands first in the condition so that it is drawn even when there are no methods;
    // only the start is skipped then.
    if (ImGui::Button("Start##demodulation") && handler.num_procs() > 0) {
        const auto candidate = first_selected(queue);
        // The local shared pointer keeps the bounds valid for the duration of this call. Without a
        // selection, null is passed instead of bounds.
        start_raw_data_run(handler, candidate != nullptr ? &candidate->bounds : nullptr,
                           handler.proc_id(selected_proc));
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Start processing the raw data using the selected method.");
    // A method that writes files says where, and lets the user choose.
    if (handler.num_procs() > 0 && handler.proc_output(selected_proc) == IQProcOutput::FILE) {
        handler.file_sink().show_output_folder();
    }
    draw_raw_data_refusals();
    draw_raw_data_popup(handler);
}

}  // namespace

// Rebuilds the count from the flags instead of adjusting it, so it is right whatever it was
// before. With the candidates at 2, 5 and 7 selected, only 2 stays selected and the count is 1.
void keep_first_selected(CandidateTagQueue& queue) {
    queue.selected_count = 0;
    bool found = false;
    for (const auto& candidate : snapshot(queue)) {
        if (!candidate->selected) continue;
        if (found) {
            candidate->selected = false;
        } else {
            found = true;
        }
    }
    if (found) queue.selected_count = 1;
}

void choose_primary_label(CandidateTagQueue& queue, CandidateTag& row, std::int64_t index) {
    for (const auto& candidate : snapshot(queue)) {
        // Candidates that already have the label are skipped to keep their secondary label.
        // Choosing 2 leaves a selected (2, 3) as it is and turns a selected (1, 4) into (2, 0).
        if (candidate->selected && candidate->primary_id != index) {
            candidate->primary_id = index;
            candidate->secondary_id = 0;
        }
    }
    // The row need not be selected, so the loop may have missed it. The comparison must precede
    // the assignment below, or a changed primary label would keep a secondary index that belongs
    // to the old one.
    if (row.primary_id != index) row.secondary_id = 0;
    row.primary_id = index;
}

void choose_secondary_label(CandidateTagQueue& queue, CandidateTag& row, std::int64_t index) {
    for (const auto& candidate : snapshot(queue)) {
        // A secondary index only has meaning within its primary label, so selected candidates with
        // another primary label are left alone.
        if (candidate->selected && candidate->primary_id == row.primary_id) candidate->secondary_id = index;
    }
    row.secondary_id = index;
}

void reject_selected(CandidateTagQueue& queue) {
    std::lock_guard lock(queue.mutex);
    queue.tags.remove_if([](const std::shared_ptr<CandidateTag>& candidate) { return candidate->selected; });
    // Every selected candidate has just gone, so the count is zero without counting. Both steps
    // share one lock.
    queue.selected_count = 0;
}

bool accept_selected(CandidateTagQueue& queue, AcceptTagHandlerIface& handler) {
    const auto candidates = snapshot(queue);
    for (const auto& candidate : candidates) {
        if (candidate->selected) handler.accept(candidate);
    }
    // Tells whether there were candidates at all, not whether one was handed over: three listed
    // and none selected still gives true.
    return !candidates.empty();
}

void take_finished(CandidateTagQueue& queue, AcceptTagHandlerIface& handler) {
    // Results wait until the whole batch is done, so the rows do not disappear one by one while
    // saving runs.
    if (handler.num_left() != 0) return;
    while (auto saved = handler.pop_saved()) {
        std::lock_guard lock(queue.mutex);
        // A candidate rejected while it was being saved is no longer found, and its result is
        // simply dropped.
        const auto it = std::find_if(queue.tags.begin(), queue.tags.end(),
                                     [&](const std::shared_ptr<CandidateTag>& c) { return c->uuid == saved->uuid; });
        if (it != queue.tags.end()) {
            // The candidate leaves the list while still selected, so the count has to drop before
            // it is erased.
            if ((*it)->selected && queue.selected_count > 0) --queue.selected_count;
            queue.tags.erase(it);
        }
    }
    // Only the handler's list of failures is emptied; the candidates stay in the queue with their
    // selection.
    while (handler.pop_failed()) {
    }
}

void show_candidate_tags(OverlayRenderer& renderer) {
    CandidateTagQueue& queue = renderer.candidate_tags();
    AcceptTagHandlerIface* handler = renderer.accept_handler();
    static const auto logger = named_logger_or_silent("CandidateTagQueue");
    // Room for the buttons and a few rows of the table the first time the window opens.
    const float font = ImGui::GetFontSize();
    ImGui::SetWindowSize(ImVec2(60.0f * font, 16.0f * font), ImGuiCond_FirstUseEver);

    if (ImGui::Button("Accept Selected Tags")) {
        logger->info("Accepting tags");
        // Opens for any non-empty list, even with nothing selected; the modal below closes itself
        // as soon as nothing is left to save.
        if (handler && !queue.empty()) ImGui::OpenPopup("Saving tags...");
        if (handler) accept_selected(queue, *handler);
    }
    if (handler && ImGui::BeginPopupModal("Saving tags...", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::Text("Saving tags %c", imgui_utils::spinner());
        ImGui::Text("Number of tags left to save: %ld", static_cast<long>(handler->num_left()));
        ImGui::Text("Number of tags saved: %ld", static_cast<long>(handler->num_saved()));
        ImGui::Text("Number of tags failed: %ld", static_cast<long>(handler->num_failed()));
        if (handler->num_left() == 0) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::SameLine();
    // True when the box is switched on and also when it is switched off, so both reduce the
    // selection to one candidate.
    if (ImGui::Checkbox("Edit Tag", &queue.edit)) {
        logger->debug("Edit tags: {}", queue.edit);
        keep_first_selected(queue);
    }
    if (ImGui::IsItemHovered()) {
        gui::wrapped_tooltip(
            "Edit tag allows you to change the bounds of a tag. If multiple tags are selected, only the first tag "
            "will be made editable. The rest of the selected tags will be deselected.");
    }
    ImGui::SameLine();
    if (ImGui::Button("Reject Selected Tags")) reject_selected(queue);
    ImGui::Separator();
    if (const auto& iq = renderer.iq_proc_handler()) raw_data_panel(queue, *iq);

    // Saved candidates leave before the empty test and the table, so this frame no longer shows
    // them.
    if (handler) take_finished(queue, *handler);
    // Without candidates there are no handles to drag, so edit mode must not keep claiming the
    // mouse.
    if (queue.empty()) queue.edit = false;
    candidate_table(queue);
}

}  // namespace telmora
