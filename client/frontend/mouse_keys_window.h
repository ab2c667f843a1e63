#pragma once
// Help > "Mouse and keys": the portal's gestures, in a window that can stay open
// beside the portal while they are tried.

#include <string_view>

namespace telmora {

// The built-in text of the window (markdown).
std::string_view mouse_and_keys_text();

// While `open` is set, the window "Mouse and keys"; its close button clears `open`.
void show_mouse_and_keys(bool& open);

}  // namespace telmora
