#pragma once
// The "How to use" help window of both programs: one collapsing header per help
// section, its body rendered as markdown.

#include <yaml-cpp/yaml.h>

#include "common/strings.h"

namespace telmora {

// While `open` is set: a resizable modal named by the "How to use" text, sized
// 45 x 40 font sizes the first time it opens in a run. `sections` is a sequence of
// maps with "heading" and "body"; OK or the close button clear `open`.
void show_how_to_use(bool& open, const YAML::Node& sections, const Strings& strings);

}  // namespace telmora
