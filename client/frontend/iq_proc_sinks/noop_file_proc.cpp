/*
 * Copies the extracted channels as they are for writing to a file, returning the refusal text of
 * pass_through_channels or an empty text; the popup holds no controls.
 */
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"

#include <imgui.h>

#include "client/frontend/iq_proc_sinks/pass_through_channels.h"
#include "common/logging.h"

namespace telmora {

NoopFileProc::NoopFileProc() : logger_(named_logger_or_silent("NoopFileProc")) {}

void NoopFileProc::show_settings() {
    ImGui::Text("Noop (No-operation)");
    ImGui::Separator();
}

std::string NoopFileProc::process_file(const ExtractedIQ& extracted, IQChannels& output) {
    return pass_through_channels(extracted.channels, output.channels);
}

}  // namespace telmora
