#pragma once
// The layers and tools every renderer starts with, before any plug-in overlay.

#include <memory>
#include <vector>

#include "client/overlays/overlay_iface.h"

namespace telmora {

// The tool a renderer starts with, and the one knob changes fall back to.
inline constexpr const char* kZoomInToolId = "com.telmora.zoom_in";

// New instances of the built-in overlays, in the order they are created. Layers
// among them start visible; the zoom-in tool starts active.
std::vector<std::shared_ptr<telmora_plugins::OverlayIface>> make_builtin_overlays();

}  // namespace telmora
