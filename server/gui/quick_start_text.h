#pragma once
// The engine's built-in help, as markdown sections (see split_usage_info).

#include <string_view>

namespace telmora {

std::string_view engine_quick_start_text();

}  // namespace telmora
