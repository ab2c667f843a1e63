/*
 * Delivers the extracted channels unchanged as audio: process_audio hands them to
 * pass_through_channels and returns its text, so an empty result means success. The popup shows a
 * heading only, because there is nothing to adjust.
 */
#include "client/frontend/iq_proc_sinks/natural_audio_proc.h"

#include <imgui.h>

#include "client/frontend/iq_proc_sinks/pass_through_channels.h"
#include "common/logging.h"

namespace telmora {

NaturalAudioProc::NaturalAudioProc() : logger_(named_logger_or_silent("NaturalAudioProc")) {}

std::string NaturalAudioProc::description() {
    return "Natural Audio.\nEquivalent to Single Sideband Amplitude Modulation (SSB AM).";
}

void NaturalAudioProc::show_settings() {
    ImGui::Text("Natural Audio Settings");
    ImGui::Separator();
}

std::string NaturalAudioProc::process_audio(const ExtractedIQ& extracted, IQChannels& output) {
    return pass_through_channels(extracted.channels, output.channels);
}

}  // namespace telmora
