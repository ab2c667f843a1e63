#pragma once
// Finds where an image was drawn in a frame's ImGui draw data, by its texture.

#include <optional>

#include <imgui.h>

namespace telmora::test {

struct ScreenRect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    // The point at fractions (fx, fy) of the rectangle.
    ImVec2 at(float fx, float fy) const { return ImVec2(x + fx * width, y + fy * height); }
};

// The bounding box of every vertex drawn with `texture` in the last rendered frame;
// none when nothing used it.
std::optional<ScreenRect> find_image_rect(const ImDrawData* draw_data, ImTextureID texture);

}  // namespace telmora::test
