#pragma once
// Splits a built-in help text into the sections of the "How to use" window.

#include <string_view>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

namespace telmora {

// The help text is a run of headings (one "#" per depth at the start of a line,
// a blank, the title) each followed by its markdown body; "#" occurs nowhere else.
// Returns a sequence of maps {heading, body}, in text order. A heading is the
// title indented by two blanks per depth below the first and ends in "##howto",
// which keeps it unique among the window's items without showing. A heading more
// than one level deeper than the one before stops the split with an error log;
// the sections before it stay.
YAML::Node split_usage_info(std::string_view text, spdlog::logger& logger);

}  // namespace telmora
