#include "client/frontend/overlay_plugins.h"

namespace telmora {

// The portals' overlays come built in until the plug-in loader joins the overlay layer.
void load_overlay_plugins() {}

}  // namespace telmora
