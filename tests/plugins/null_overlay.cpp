// A plug-in whose factory declines by returning null.

#include "client/overlays/overlay_plugin.h"

extern "C" telmora_plugins::OverlayIface* createOverlayPlugin() { return nullptr; }
