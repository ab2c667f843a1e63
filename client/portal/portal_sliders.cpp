/*
 * Wraps ImGui's scalar slider for doubles. The time variant first renders the value as UTC text
 * and passes that text as the slider's format, so ImGui prints it in place of the number.
 */
#include "client/portal/portal_sliders.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace telmora {

bool slider_double(const char* label, double& value, double min, double max, const char* format,
                   ImGuiSliderFlags flags) {
    return ImGui::SliderScalar(label, ImGuiDataType_Double, &value, &min, &max, format, flags);
}

std::string slider_time_text(double seconds, const char* time_format) {
    // Infinity and NaN have no defined conversion to an integer, so they never reach the calendar
    // code.
    if (!std::isfinite(seconds)) return "-";
    const auto whole = static_cast<std::int64_t>(seconds);
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm fields{};
    gmtime_r(&t, &fields);
    char date[80] = {};
    std::strftime(date, sizeof(date), time_format, &fields);
    char text[84] = {};
    // Milliseconds are cut off, not rounded: 12.75 seconds gives 12 and "750".
    std::snprintf(text, sizeof(text), "%s.%03d", date, static_cast<int>((seconds - static_cast<double>(whole)) * 1000.0));
    return text;
}

bool slider_time(const char* label, double& seconds, double min, double max, const char* time_format,
                 ImGuiSliderFlags flags) {
    // The text becomes ImGui's display format, where a '%' would start a conversion.
    std::string format;
    for (char c : slider_time_text(seconds, time_format)) {
        format += c;
        if (c == '%') format += '%';
    }
    // The text was made before this call, so a change by the user shows in it from the next call
    // on.
    return ImGui::SliderScalar(label, ImGuiDataType_Double, &seconds, &min, &max, format.c_str(), flags);
}

}  // namespace telmora
