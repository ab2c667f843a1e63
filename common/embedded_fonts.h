#pragma once
// The font files the programs carry in their image and lay into the share directory.

#include <cstdint>
#include <span>
#include <string_view>

namespace telmora {

struct EmbeddedFont {
    std::string_view file_name;  // name in the share directory
    std::span<const std::uint8_t> bytes;
};

// "Cousine-Regular.ttf", "Cousine-Bold.ttf", "fa-solid-900.ttf", "fa-brands-400.ttf",
// "fa-regular-400.ttf", in this order.
std::span<const EmbeddedFont> embedded_fonts();

}  // namespace telmora
