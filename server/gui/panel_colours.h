#pragma once
// Text colours of the engine's object panel (RGBA).

#include <imgui.h>

namespace telmora::panel_colours {

inline const ImVec4 kLightBlue{0.265625f, 0.734375f, 0.84375f, 1.0f};
inline const ImVec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
inline const ImVec4 kRed{1.0f, 0.0f, 0.0f, 1.0f};

}  // namespace telmora::panel_colours
