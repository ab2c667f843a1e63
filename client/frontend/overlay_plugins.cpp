/*
 * Passes the call on to the PluginFactories instance.
 */
#include "client/frontend/overlay_plugins.h"

#include "client/overlays/plugin_factories.h"

namespace telmora {

void load_overlay_plugins() { PluginFactories::instance().load_overlay_plugins(); }

}  // namespace telmora
