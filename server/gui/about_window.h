#pragma once
// The engine's "About" window: title, version and date, where to find support,
// and the licence agreement and open-source notice under collapsing headers.

#include <string>

#include "common/strings.h"

namespace telmora {

inline constexpr const char* kEngineVersion = "2.1.1";
inline constexpr const char* kEngineDate = "2025-08-19";

// "# <title>\nVersion: <version>\nDate: <date>\n\n", the markdown header of the window.
std::string about_header(const std::string& title);

// While `open` is set: a modal named by the "About" text, 300 x 400 pixels the
// first time it opens in a run; its close button clears `open`.
void show_about(bool& open, const Strings& strings);

}  // namespace telmora
