#pragma once
// The key under which the explorer keeps a backend: the MD5 digest of its name.

#include <string>
#include <string_view>

namespace telmora {

// MD5 of the text's bytes as 32 lower-case hexadecimal characters.
std::string md5_hex(std::string_view text);

}  // namespace telmora
