#pragma once
// Drives the real explorer window one frame at a time with a synthetic mouse, for the tests
// that run `Client` under the virtual X server.

#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <functional>
#include <optional>

#include "client/frontend/client.h"

namespace telmora::test {

// One frame with the mouse at `mouse` (off the window when empty) and its left button `down`.
inline void client_frame(Client& client, std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
    client.begin_frame();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
    io.MouseDown[0] = down;
    client.draw_frame();
}

// A click at `at`: the mouse arrives, presses and releases, a frame each.
inline void client_click(Client& client, ImVec2 at) {
    client_frame(client, at, false);
    client_frame(client, at, true);
    client_frame(client, at, false);
}

// Draws frames until `condition` holds; false when `limit` passes first.
inline bool client_frames_until(Client& client, const std::function<bool()>& condition,
                                std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        client_frame(client);
    }
    return true;
}

}  // namespace telmora::test
