#pragma once
// What the archive browser keeps between frames (one instance for the whole run):
// the file plot with its six colours, the file table's flags and the two
// candidates of the "Switch Object?" dialog, one from the table and one from the
// plot. Also the two rules the plot applies to each file: its fill colour and
// which file a click hits.

#include <memory>

#include <imgui.h>

#include "common/gui/plot.h"
#include "server/engine/open_data_archive_file.h"

namespace telmora {

struct FilePlotColours {
    ImVec4 border{1.0f, 0.0f, 0.0f, 1.0f};
    ImVec4 unselected{0.0f, 0.0f, 1.0f, 0.5f};    // may be added
    ImVec4 selected{0.0f, 1.0f, 0.0f, 0.5f};      // in the next collection
    ImVec4 not_allowed{0.3f, 0.3f, 0.3f, 1.0f};   // may not be added
    ImVec4 previous_job{1.0f, 1.0f, 0.0f, 0.5f};  // used by a job before
    ImVec4 downloaded{0.0f, 1.0f, 1.0f, 0.5f};    // already downloaded
};

// The fill of a file's rectangle: the first that applies of selected, previous
// job, downloaded, unselected (allowed) and not allowed.
const ImVec4& file_fill_colour(const OpenDataArchiveFile& file, const FilePlotColours& colours);

// The first file, in the set's order, whose rectangle holds the point (edges included).
std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet& files, double frequency, double time);

struct ArchiveBrowserState {
    ImGuiTableFlags table_flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                  ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg |
                                  ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersInnerV |
                                  ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_NoBordersInBody |
                                  ImGuiTableFlags_ScrollY | ImGuiTableFlags_SortMulti;
    std::shared_ptr<OpenDataArchiveFile> table_candidate;
    std::shared_ptr<OpenDataArchiveFile> plot_candidate;
    FilePlotColours colours;
    gui::Plot plot;
};

// The browser's state, made on first use.
ArchiveBrowserState& archive_browser_state();

}  // namespace telmora
