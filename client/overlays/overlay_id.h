#pragma once
// The form an overlay id must have before it keys a map or names a settings file.

#include <string_view>

namespace telmora {

// Lower-case letters and digits, then one or more ".part" of lower-case letters,
// digits and underscores ("com.telmora.zoom_in"). Rules out path separators and "..".
bool is_valid_overlay_id(std::string_view id);

}  // namespace telmora
