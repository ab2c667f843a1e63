// A plug-in whose factory fails with an exception.

#include <stdexcept>

#include "client/overlays/overlay_plugin.h"

extern "C" telmora_plugins::OverlayIface* createOverlayPlugin() {
    throw std::runtime_error("marker resources missing");
}
