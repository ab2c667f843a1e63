#pragma once
// Checks for text that comes from outside (catalogue items, file lists) before it
// is kept: such text ends in JSON documents and file names, which take UTF-8 only.

#include <string>
#include <string_view>

namespace telmora {

// True when the bytes are well-formed UTF-8: no stray continuation bytes, no
// truncated, overlong or surrogate sequences, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence written as
// "\xNN", so that a message can show where the text goes wrong.
std::string escape_non_utf8(std::string_view text);

}  // namespace telmora
