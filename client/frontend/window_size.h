#pragma once
// Keeps the explorer's window size in the configuration, so the next start opens
// the window as the user left it.

namespace telmora {

// Stores width x height as client.imgui.display_size and writes the configuration
// file, but only when the size differs from the stored one and both sides are at
// least 1 (an iconified window reports 0 x 0). Returns whether it stored the size.
bool store_window_size(int width, int height);

}  // namespace telmora
