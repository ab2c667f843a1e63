// A plug-in whose factory returns a polymorphic object of another kind as an overlay.

#include <stdexcept>

#include "client/overlays/overlay_plugin.h"

extern "C" telmora_plugins::OverlayIface* createOverlayPlugin() {
    return reinterpret_cast<telmora_plugins::OverlayIface*>(new std::runtime_error("not an overlay"));
}
