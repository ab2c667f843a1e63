#pragma once
// The one header an overlay plug-in includes. A plug-in is a shared library named
// "libtelmora_plugin_explorer_overlay_<name>_rel.so", placed in the share directory's
// "plugins/explorer/overlay" folder, owned by the user (or root) and writable by its
// owner only. It exports createOverlayPlugin, which returns a new overlay that the
// viewer owns and deletes through the virtual destructor; it may return null or
// throw to decline. The viewer makes one overlay per portal; a layer starts visible.

#include "client/overlays/candidate_tag_queue.h"
#include "client/overlays/candidate_tag_sender_iface.h"
#include "client/overlays/overlay_iface.h"
#include "client/portal/mouse_state.h"
#include "common/portal_bounds.h"

extern "C" telmora_plugins::OverlayIface* createOverlayPlugin();
