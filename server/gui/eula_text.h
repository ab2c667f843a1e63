#pragma once
// The end-user licence agreement of the processing program, as markdown.

#include <string_view>

namespace telmora {

std::string_view engine_eula_text();

}  // namespace telmora
