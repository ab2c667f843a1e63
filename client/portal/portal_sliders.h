#pragma once
// Sliders over double values for the portal's knobs; a time slider shows UTC.

#include <string>

#include <imgui.h>

namespace telmora {

// True when the user changed the value in this frame.
bool slider_double(const char* label, double& value, double min, double max, const char* format,
                   ImGuiSliderFlags flags = 0);
bool slider_time(const char* label, double& seconds, double min, double max, const char* time_format,
                 ImGuiSliderFlags flags = 0);

// The time slider's text: `time_format` (strftime, UTC) of the whole seconds, then
// "." and three digits of milliseconds.
std::string slider_time_text(double seconds, const char* time_format);

}  // namespace telmora
