// A plug-in whose factory returns plain data (no virtual table) as an overlay.

#include "client/overlays/overlay_plugin.h"

extern "C" telmora_plugins::OverlayIface* createOverlayPlugin() {
    return reinterpret_cast<telmora_plugins::OverlayIface*>(new long[4]{0x1234, 0, 0, 0});
}
