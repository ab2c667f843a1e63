#pragma once
// Carries the edits a window made to its copy of the configuration onto the record as it
// is now, which another program may have changed meanwhile: only the settings the window
// changed are taken from it, every other setting stays as it is now.

#include "common/config_struct.h"

namespace telmora {

// `onto` with every setting that differs between `before` and `after` set to its value in
// `after`. Settings are compared key by key in the file's form; a list (the local or HTTP
// backends) counts as one setting and is taken whole.
ConfigStruct carry_config_edits(const ConfigStruct& before, const ConfigStruct& after, const ConfigStruct& onto);

}  // namespace telmora
