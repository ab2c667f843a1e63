#pragma once
// Checks on what a plug-in library hands over, made before the loader trusts it: that
// its factory export is code, and that what the factory returned is an overlay object.
// Both read the process's own memory only through calls that fail instead of faulting.

#include "client/overlays/overlay_iface.h"

namespace telmora {

// True when `address` is the value of an exported symbol whose ELF type is a function.
bool is_function_symbol(const void* address);

// True when `object` starts with a virtual table of a loaded library whose dynamic type
// derives from OverlayIface at that very address.
bool is_overlay_object(const telmora_plugins::OverlayIface* object);

}  // namespace telmora
