#pragma once
// The open-source notice of both programs, as markdown: the components the build
// uses with their holders and licences, then the licence texts.

#include <string_view>

namespace telmora {

std::string_view open_source_notice_text();

}  // namespace telmora
