#pragma once
// The end-user licence agreement window that both programs show in place of their
// main content until the user accepts. Drawing and storing the decision are kept
// apart: each program stores its own decision and closes its own window.

#include <string_view>

#include "common/strings.h"

namespace telmora {

enum class EulaChoice { none, accept, decline };

// The built-in agreement text (markdown).
std::string_view eula_text();

// Draws the prompt, the scrollable agreement and the Accept and Decline buttons into
// the current window; returns the button pressed in this frame.
EulaChoice show_eula_window(const Strings& strings);

}  // namespace telmora
