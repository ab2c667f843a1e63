#pragma once
// Loads the overlay plug-ins once per process, for the portals opened later.

namespace telmora {

void load_overlay_plugins();

}  // namespace telmora
