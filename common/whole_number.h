#pragma once
// Numbers that a whole text spells, as command-line options and scripts give them ("12",
// "-3.5e2"): nothing when the text is empty, holds anything after the number ("12abc") or
// names a value out of range. Each caller words its own message.

#include <cstdint>
#include <optional>
#include <string>

namespace telmora {

std::optional<double> whole_double(const std::string& text);
std::optional<std::int64_t> whole_integer(const std::string& text);
// A whole integer that also fits an int.
std::optional<int> whole_int(const std::string& text);

}  // namespace telmora
