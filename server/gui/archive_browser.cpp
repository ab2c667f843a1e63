// The selected object's panel: job controls, system figures and job status on top,
// the time x frequency plot of its raw files in the middle and their table at the
// bottom. In the plot and the table the user picks the files of the next collection.

#include "server/gui/archive_browser.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <imgui.h>

#include "common/gui/icons.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "server/central/tel_central.h"
#include "server/gui/panel_colours.h"

namespace telmora {

namespace {

// Serves as both title and popup id, so OpenPopup and BeginPopupModal must be given the same text.
constexpr const char* kSwitchObject = "Switch Object?";
// Must equal the number of column definitions in show_file_table and of cells that show_file_rows
// fills per row.
constexpr int kFileColumns = 14;

constexpr const char* kPlotHelp =
    "Right click and drag to zoom in.\nHover over time or frequency axis and scroll to zoom in and out\n"
    "Ctrl+Click on an Unselected area to add/remove a file from the next collection.";

// Draws one colour button per plot colour, flowing over as many lines as the cell needs. Edits go
// straight into the given colours, so the plot drawn afterwards in the same frame uses them.
void colour_editors(FilePlotColours& colours) {
    const ImGuiColorEditFlags flags =
        ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoSidePreview | ImGuiColorEditFlags_NoDragDrop;
    struct Editor {
        const char* label;
        ImVec4* colour;
    };
    const Editor editors[] = {{"Border", &colours.border},
                              {"Unselected", &colours.unselected},
                              {"Selected", &colours.selected},
                              {"Not Allowed", &colours.not_allowed},
                              {"Previous Job", &colours.previous_job},
                              {"Downloaded", &colours.downloaded}};
    const ImGuiStyle& style = ImGui::GetStyle();
    // The cell's right edge, reckoned from the left edge of the item drawn just before, here the
    // help marker. That item must therefore stand at the start of its line.
    const float right = ImGui::GetItemRectMin().x + ImGui::GetContentRegionAvail().x;
    for (const Editor& editor : editors) {
        // A label that would pass the cell's edge starts a new line instead of being cut.
        const float width =
            ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(editor.label).x;
        // Example: with the right edge at 400, the last item ending at 300 and a spacing of 8, a
        // 90 wide editor ends at 398 and stays on the line, while one of 100 would end at 408 and
        // wraps.
        if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + width <= right) ImGui::SameLine();
        // ColorEdit4 takes four floats in a row, which the address of x provides for the whole
        // ImVec4.
        ImGui::ColorEdit4(editor.label, &editor.colour->x, flags);
    }
}

}  // namespace

// The order of the tests is the priority of the marks: a downloaded file that is also selected
// shows as selected, and one from the previous job hides its downloaded mark. The result refers
// into `colours`, which must outlive it.
const ImVec4& file_fill_colour(const OpenDataArchiveFile& file, const FilePlotColours& colours) {
    if (file.in_next_collection) return colours.selected;
    if (file.previous_job) return colours.previous_job;
    if (file.downloaded) return colours.downloaded;
    if (file.allowed) return colours.unselected;
    return colours.not_allowed;
}

// Edges count as inside. Where rectangles overlap, the first file in set order wins, so a click
// there gives the same file each time.
std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet& files, double frequency, double time) {
    for (const auto& file : files) {
        const double* f = file->freq_bounds();
        const double* t = file->time_bounds();
        // Bounds are (f0, f0, f1, f1, f0) and (start, end, end, start, start).
        if (f[0] <= frequency && frequency <= f[2] && t[0] <= time && time <= t[1]) return file;
    }
    return nullptr;
}

// One state for the whole run, shared by the plot, the table and its rows. It keeps colours, table
// flags and pending switch candidates from frame to frame.
ArchiveBrowserState& archive_browser_state() {
    static ArchiveBrowserState state;
    return state;
}

// Holds the mutex while the whole panel is drawn, because the plot and table methods read
// `selected_object_` without locking it. Everything they call, including changes to the next
// collection, runs with it held.
void TelCentral::show_object_info() {
    std::lock_guard lock(selected_object_mutex_);
    if (!selected_object_) return;
    const ImGuiTableFlags flags =
        ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;
    // ImGui allows EndTable only after a BeginTable that returned true, hence the early return.
    if (!ImGui::BeginTable("object_info_table", 1, flags)) return;
    ImGui::TableSetupColumn("Info Column");

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    // Taken before the upper table so that its height can be measured once it is drawn.
    const float top = ImGui::GetCursorPosY();
    if (ImGui::BeginTable("controls_progress", 3, flags)) {
        // Controls and System Info as wide as their widest line, Status takes the rest and wraps.
        ImGui::TableSetupColumn("Controls", ImGuiTableColumnFlags_WidthFixed);
        // The sample text sets the width for sizes up to five digits before the point; longer
        // lines wrap.
        ImGui::TableSetupColumn("System Info", ImGuiTableColumnFlags_WidthFixed,
                                ImGui::CalcTextSize("Estimated collection size: 00000.000 GB").x);
        ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableHeadersRow();
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        show_controls();

        ImGui::TableSetColumnIndex(1);
        // Zero wraps at the right edge of the column. Each push needs the pop below, or later text
        // would wrap as well.
        ImGui::PushTextWrapPos(0.0f);
        const ODAObject& object = *selected_object_;
        ImGui::Text("Object: %s", object.name.c_str());
        ImGui::Text("Description: %s", object.description.c_str());
        ImGui::Text("Total number of files: %ld", static_cast<long>(object.number_of_files));
        // Sizes are in decimal gigabytes: 2500000000 bytes show as 2.500 GB.
        ImGui::Text("Download size: %1.3f GB", static_cast<double>(object.total_size) / 1e9);
        ImGui::TextColored(panel_colours::kLightBlue, "Total disk capacity: %1.3f GB", disk_capacity_gb_);
        ImGui::Text("Total disk space: %1.3f GB", disk_space_gb_);
        // The estimated collection size alone decides the colour of both lines below. With 1000 GB
        // of disk space, 950 GB shows red and 850 GB green.
        const ImVec4& size_colour =
            collection_size_gb_ > 0.9 * disk_space_gb_ ? panel_colours::kRed : panel_colours::kGreen;
        ImGui::TextColored(size_colour, "Total download size: %1.3f GB", download_size_gb_);
        ImGui::TextColored(size_colour, "Estimated collection size: %1.3f GB", collection_size_gb_);
        ImGui::PopTextWrapPos();

        ImGui::TableSetColumnIndex(2);
        show_status();
        ImGui::EndTable();
    }
    // EndTable leaves the cursor below the table, so the difference is the height it took up in
    // this frame.
    const float controls_height = ImGui::GetCursorPosY() - top;

    // Room for ten lines of text; the plot gets what is left. With a work area 1080 high, controls
    // of 300 and a table of 170, the plot is 610 high. At a work area of 400 the rest would be
    // -70, so 170 is used.
    const float table_height = 10.0f * ImGui::GetTextLineHeightWithSpacing();
    // A window too small for the plot still shows it at the table's height.
    const float plot_height =
        std::max(ImGui::GetMainViewport()->WorkSize.y - controls_height - table_height, table_height);
    ImGui::TableNextRow(ImGuiTableRowFlags_None, plot_height);
    ImGui::TableSetColumnIndex(0);
    show_file_plot(plot_height);
    ImGui::TableNextRow(ImGuiTableRowFlags_None, table_height);
    ImGui::TableSetColumnIndex(0);
    show_file_table(table_height);
    ImGui::EndTable();
}

// Needs `selected_object_` to be set and its mutex held, as show_object_info ensures. Files are
// drawn first and a click is handled afterwards, so a changed selection shows its new colour in
// the next frame.
void TelCentral::show_file_plot(float height) {
    ArchiveBrowserState& state = archive_browser_state();
    imgui_utils::help_marker(kPlotHelp, "Need Help?");
    colour_editors(state.colours);

    gui::Plot& plot = state.plot;
    // The time axis shows UTC in ISO 8601 with a 24-hour clock.
    if (!plot.begin("GUPPI File Bounds", ImVec2(-1.0f, height))) {
        // With no plot begun there is nothing to end, but a pending question must still be drawn
        // or it would vanish with the plot.
        switch_object_modal(state.plot_candidate);
        return;
    }
    // Both axes have to read the flags before they are cleared below, or the second would miss its
    // fit.
    plot.setup_x_axis("Frequency (MHz)", plot_axis_flags_);
    plot.setup_y_axis("Time (UTC)", plot_axis_flags_ | gui::PlotAxisFlags_Invert, gui::PlotScale::utc_time);
    plot_axis_flags_ = 0;  // an object's selection fits the axes exactly once

    const ODAFileSet& files = *selected_object_->files;
    for (const auto& file : files) {
        const double* f = file->freq_bounds();
        const double* t = file->time_bounds();
        plot.set_next_fill_color(file_fill_colour(*file, state.colours));
        // Fills between two lines of two points each. Offset 1 picks the frequencies (f0, f1) and
        // the times (end, end), offset 3 the times (start, start), which together cover the
        // rectangle.
        plot.plot_shaded(f + 1, t + 1, t + 3, 2);
        plot.set_next_line_color(state.colours.border, 1.0f);
        // The fifth point repeats the first, which closes the border.
        plot.plot_line(f, t, 5);
    }

    // The false turns off key repeat, so holding the button does not switch the file on and off.
    if (plot.is_hovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false) && ImGui::GetIO().KeyCtrl) {
        const gui::PlotPoint mouse = plot.mouse_position();
        logger_->debug("mouse_pos = ({}, {})", mouse.x, mouse.y);
        const auto file = file_at(files, mouse.x, mouse.y);
        if (file) {
            logger_->debug("selected file {}", file->id);
            // A selected file is removed whether or not it is still allowed; only adding needs the
            // `allowed` mark. A file returned by add_to_next_collection becomes the candidate,
            // which makes the switch question appear below.
            if (file->in_next_collection)
                remove_from_next_collection(file);
            else if (file->allowed)
                state.plot_candidate = add_to_next_collection(file);
            else
                logger_->debug("file not in next collection");
        }
    }
    plot.end();
    switch_object_modal(state.plot_candidate);
}

// Begins the table and its header, then leaves the rows and the closing EndTable to
// show_file_rows. A return added between the two would leave the table open.
void TelCentral::show_file_table(float height) {
    ArchiveBrowserState& state = archive_browser_state();
    // Changes just the multi-sort bit of the stored flags, so the table's other options stay as
    // they are.
    ImGui::CheckboxFlags("Multisort", &state.table_flags, ImGuiTableFlags_SortMulti);
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Hold shift when clicking headers to sort on multiple column. TableGetSortSpecs() may return specs where "
        "(SpecsCount > 1).");
    ImGui::SameLine();

    if (!ImGui::BeginTable("table_sorting", kFileColumns, state.table_flags, ImVec2(0.0f, height))) return;
    struct Column {
        const char* header;
        ImGuiTableColumnFlags flags;
    };
    // The order here must match the order in which show_file_rows fills its cells, because cells
    // are matched to headers by position alone. Columns marked DefaultHide start out hidden.
    const Column columns[kFileColumns] = {
        {"ID", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultSort},
        {"Object", ImGuiTableColumnFlags_WidthFixed},
        {"Action", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoSort},
        {"Prev Job", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultHide},
        {"Downloaded", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultHide},
        {"Center Freq (MHz)", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_PreferSortAscending},
        {"Date/Time (UTC)", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_PreferSortAscending},
        {"Start Timestamp", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultHide},
        {"Size (GB)", ImGuiTableColumnFlags_WidthFixed},
        {"Download Link", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultHide},
        {"File Type", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultHide},
        {"Telescope", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultHide},
        {"Declination", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_DefaultHide},
        {"Right Ascension", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_DefaultHide},
    };
    for (int i = 0; i < kFileColumns; ++i)
        ImGui::TableSetupColumn(columns[i].header, columns[i].flags, 0.0f, static_cast<ImGuiID>(i));
    // Keeps no column but the one header row in view while scrolling; it has to be set before the
    // first row is drawn.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableHeadersRow();
    // Rows keep the object's file order: a changed sort order is only noted.
    if (const ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs(); specs && specs->SpecsDirty)
        logger_->trace("Implement sorting");
    show_file_rows();
}

// Expects a table already begun and ends it itself, even when no object is selected.
void TelCentral::show_file_rows() {
    ArchiveBrowserState& state = archive_browser_state();
    if (selected_object_) {
        const ODAFileSet& files = *selected_object_->files;
        const int count = static_cast<int>(files.size());
        // Has only the rows in view drawn, which keeps long lists quick. It works out positions
        // from a single row height, so rows should all be equally high.
        ImGuiListClipper clipper;
        clipper.Begin(count);
        while (clipper.Step()) {
            // Guards the std::next below, which must not step past the end of the set.
            if (clipper.DisplayStart >= count) {
                logger_->debug("n >= selected_object->files->size()");
                continue;
            }
            // A set has no random access, so this walks from the beginning: a view starting at row
            // 500 takes 500 steps.
            auto it = std::next(files.begin(), clipper.DisplayStart);
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd && it != files.end(); ++i, ++it) {
                const auto& file = *it;
                // All the radio buttons are labelled "Add"; the file id on the ID stack tells them
                // apart. PushID takes an int, so the low 32 bits are used.
                ImGui::PushID(static_cast<int>(file->id & 0xffffffffu));
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::Text("%06ld", static_cast<long>(file->id));
                ImGui::TableNextColumn();
                ImGui::Text("%s", file->object.c_str());
                ImGui::TableNextColumn();
                // The button only displays the mark and reports a click, so the code below turns
                // it into a toggle. The loop goes on with `it` afterwards, so adding or removing
                // must change marks on the files, not the membership of this set.
                if (ImGui::RadioButton("Add", file->in_next_collection)) {
                    if (file->in_next_collection) {
                        logger_->trace("remove from next collection");
                        remove_from_next_collection(file);
                    } else if (file->allowed) {
                        logger_->trace("add to next collection");
                        state.table_candidate = add_to_next_collection(file);
                    } else {
                        logger_->debug("file not a neighbor");
                    }
                }
                ImGui::TableNextColumn();
                if (file->previous_job) ImGui::TextUnformatted(icons::check);
                ImGui::TableNextColumn();
                if (file->downloaded) ImGui::TextUnformatted(icons::check);
                ImGui::TableNextColumn();
                ImGui::Text("%1.3f", file->center_frequency);
                ImGui::TableNextColumn();
                ImGui::Text("%s", file->utc_time.c_str());
                ImGui::TableNextColumn();
                ImGui::Text("%f", file->start_utc);
                ImGui::TableNextColumn();
                ImGui::Text("%1.3f", static_cast<double>(file->size_bytes) / 1e9);
                ImGui::TableNextColumn();
                ImGui::Text("%s", file->downlink_link.c_str());
                ImGui::TableNextColumn();
                ImGui::Text("%s", file->file_type.c_str());
                ImGui::TableNextColumn();
                ImGui::Text("%s", file->telescope.c_str());
                ImGui::TableNextColumn();
                ImGui::Text("%1.3f", file->declination);
                ImGui::TableNextColumn();
                ImGui::Text("%1.3f", file->right_ascension);
                ImGui::PopID();
            }
        }
    }
    // Closes the table begun by show_file_table. The dialog comes after it so that the popup does
    // not belong to the table.
    ImGui::EndTable();
    switch_object_modal(state.table_candidate);
}

// Asks whether to give up the current object for the candidate's. The candidate is the caller's
// own variable and doubles as the dialog's switch: while it is set, the question is drawn each
// frame, and resetting it ends the matter.
void TelCentral::switch_object_modal(std::shared_ptr<OpenDataArchiveFile>& candidate) {
    if (!candidate) return;
    logger_->trace("open switch_object_modal popup");
    ImGui::OpenPopup(kSwitchObject);
    // Given no open flag, the modal has no close button, so the answer comes through Yes or No.
    if (!ImGui::BeginPopupModal(kSwitchObject)) return;
    logger_->trace("switch_object_modal popup");
    gui::wrapped_text("A collection can only consist of a single object.");
    gui::wrapped_text(
        fmt::format("Do you want to switch from {} to {}?", next_collection_object(), candidate->object));
    if (ImGui::Button("Yes")) {
        logger_->trace("switch_object_modal popup: Yes");
        // Must come before the reset, which leaves the candidate null.
        switch_next_collection(candidate);
        candidate.reset();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("No")) {
        // Drops the request without touching the next collection.
        candidate.reset();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace telmora
