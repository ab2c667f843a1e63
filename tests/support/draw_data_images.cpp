/*
 * Walks one frame's draw commands, follows the indices of those using the texture to their
 * vertices, and grows a box around the positions. Clipping is not applied, so the box can reach
 * beyond what is visible.
 */
#include "tests/support/draw_data_images.h"

#include <algorithm>
#include <limits>

namespace telmora::test {

std::optional<ScreenRect> find_image_rect(const ImDrawData* draw_data, ImTextureID texture) {
    if (draw_data == nullptr || texture == ImTextureID{}) return std::nullopt;
    // The box starts inverted so that the first vertex sets every edge. Vertices at (10, 20) and
    // (110, 70) give x 10, y 20, width 100 and height 50.
    float x0 = std::numeric_limits<float>::max();
    float y0 = x0;
    float x1 = std::numeric_limits<float>::lowest();
    float y1 = x1;
    bool found = false;
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        const ImDrawList* list = draw_data->CmdLists[n];
        for (const ImDrawCmd& command : list->CmdBuffer) {
            if (command.UserCallback != nullptr || command.TextureId != texture) continue;
            for (unsigned int i = 0; i < command.ElemCount; ++i) {
                // Indices count from the command's VtxOffset, not from the start of the list's
                // vertex buffer.
                const ImDrawVert& vertex = list->VtxBuffer[static_cast<int>(command.VtxOffset +
                                                                          list->IdxBuffer[static_cast<int>(command.IdxOffset + i)])];
                x0 = std::min(x0, vertex.pos.x);
                y0 = std::min(y0, vertex.pos.y);
                x1 = std::max(x1, vertex.pos.x);
                y1 = std::max(y1, vertex.pos.y);
                found = true;
            }
        }
    }
    if (!found) return std::nullopt;
    return ScreenRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace telmora::test
