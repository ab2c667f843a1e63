#pragma once
// Drives the real explorer window one frame at a time with a synthetic mouse, for the tests
// that run `Client` under the virtual X server.

#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "client/frontend/client.h"
#include "common/config.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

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

// Draws frames, one after the other, until `condition` holds; fails when `limit` passes first.
inline ::testing::AssertionResult client_frames_until(Client& client, const std::function<bool()>& condition,
                                                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
            if (condition()) return true;
            client_frame(client);
            return false;
        },
        limit, nullptr, std::chrono::milliseconds(0));
}

// The share directory and the explorer of a window test. A fixture calls start_share in
// its SetUp, writes its collections and configuration, then open_client; close_client in
// its TearDown.
class ClientWindowHarness {
protected:
    // A fresh share directory and configuration.
    void start_share() {
        register_test_loggers();
        setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        config_error.clear();
        Config::release_instance();
        Config::create_instance();
    }
    // The explorer, its licence already accepted.
    void open_client() {
        write_file_text(share_ / "explorer_eula.yml", "accepted: 1700000000\n");
        client_ = std::make_unique<Client>();
    }
    void close_client() {
        client_.reset();
        Config::release_instance();
        unsetenv("TELMORA_SHARE");
    }

    void frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false) { client_frame(*client_, mouse, down); }
    void click(ImVec2 at) { client_click(*client_, at); }
    ::testing::AssertionResult frames_until(const std::function<bool()>& condition,
                                            std::chrono::seconds limit = std::chrono::seconds(20)) {
        return client_frames_until(*client_, condition, limit);
    }

    TempDir share_;
    std::unique_ptr<Client> client_;
};

}  // namespace telmora::test
