/*
 * Draws the modal window with the program's title, version, support text and licences. It is
 * called again for each frame; the caller's `open` flag carries the request in, and the window's
 * close button clears it. The header text is kept after the first drawing.
 */
#include "server/gui/about_window.h"

#include <fmt/format.h>
#include <imgui.h>

#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"
#include "common/gui/open_source_notice.h"
#include "server/gui/eula_text.h"

namespace telmora {

namespace {

constexpr const char* kSupportText =
    "For help, read README.md in the Telmora source folder.\n\n"
    "It explains how to build, configure and run both programs and where their files live.\n\n"
    "Raise loglevel in telmora_config.yml (share directory) to see more of what a program does.\n";

}  // namespace

std::string about_header(const std::string& title) {
    return fmt::format("# {}\nVersion: {}\nDate: {}\n\n", title, kEngineVersion, kEngineDate);
}

void show_about(bool& open, const Strings& strings) {
    if (!open) return;
    const char* name = strings.about.c_str();
    // Opened only if not open yet, since this runs on each frame while the flag is set.
    if (!ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    // Applies to the next window begun, so it has to stay ahead of BeginPopupModal.
    ImGui::SetNextWindowSize(ImVec2(300.0f, 400.0f), ImGuiCond_Once);
    // EndPopup may be called only after a true result.
    if (!ImGui::BeginPopupModal(name, &open)) return;
    // Built once: the title is the one of the run's first opening.
    static const std::string header = about_header(strings.engine_title);
    render_markdown(header, imgui_utils::markdown_config());
    render_markdown(kSupportText, imgui_utils::markdown_config());
    ImGui::Separator();
    if (ImGui::CollapsingHeader("EULA")) render_markdown(engine_eula_text(), imgui_utils::markdown_config());
    if (ImGui::CollapsingHeader("Open Source Licenses"))
        render_markdown(open_source_notice_text(), imgui_utils::markdown_config());
    ImGui::EndPopup();
}

}  // namespace telmora
