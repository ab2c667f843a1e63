#pragma once
// The explorer's application object drawn into a headless ImGui context: its own share
// directory and configuration, portals that record what the application asks of them,
// frames stepped by hand and clicks found by hovering.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/frontend/client.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/test_share.h"

namespace telmora::test {

// What a recording portal saw, kept after the portal is gone.
struct PortalRecord {
    std::string collection_id;
    std::vector<PortalBounds> requested;
    int shows = 0;
    int reloads = 0;
    bool destroyed = false;
    bool loaded_at_destruction = false;
    bool close_next_show = false;
};

class RecordingPortal final : public PortalTab {
public:
    RecordingPortal(const PortalRequest& request, std::shared_ptr<PortalRecord> record)
        : backend_(request.backend), record_(std::move(record)) {
        record_->collection_id = request.collection->get_basename();
        record_->requested.push_back(request.bounds);
    }
    ~RecordingPortal() override {
        record_->destroyed = true;
        try {
            backend_->get_loaded_collection(record_->collection_id);
            record_->loaded_at_destruction = true;
        } catch (const std::out_of_range&) {
        }
    }
    std::string title() const override { return "portal " + record_->collection_id; }
    bool show(MouseState*) override {
        ++record_->shows;
        return record_->close_next_show;
    }
    void reload_config() override { ++record_->reloads; }
    void request_bounds(const PortalBounds& bounds) override { record_->requested.push_back(bounds); }

private:
    std::shared_ptr<BaseBackendClient> backend_;
    std::shared_ptr<PortalRecord> record_;
};

class HeadlessClientTest : public testing::Test {
protected:
    void SetUp() override {
        imgui_.build_fonts();
        client_ = std::make_unique<Client>(Client::Headless{},
                                           [this](const PortalRequest& request) -> std::shared_ptr<PortalTab> {
            if (failing_factory_) return failing_factory_(request);
            auto record = std::make_shared<PortalRecord>();
            portals_made_.push_back(record);
            return std::make_shared<RecordingPortal>(request, record);
        });
    }
    void TearDown() override { client_.reset(); }

    // One frame drawing `draw` inside the main window "Telmora".
    void frame(const std::function<void()>& draw, std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
        io.MouseDown[0] = down;
        imgui_.new_frame(1.0f / 60.0f);
        client_->refresh_config();
        imgui_.begin_window("Telmora", ImVec2(1200.0f, 900.0f));
        draw();
        ImGui::End();
        imgui_.end_frame();
    }

    void click_at(const std::function<void()>& draw, ImVec2 position) {
        frame(draw, position, false);
        frame(draw, position, true);
        frame(draw, position, false);
    }

    // Hovers over the window named `window_name` until the item `label` reports the hover,
    // then clicks it. False when no such item shows.
    bool click(const std::function<void()>& draw, const std::string& window_name, const std::string& label,
               float step = 4.0f) {
        // Auto-resizing windows take their size over the first frames.
        frame(draw);
        frame(draw);
        ImGuiWindow* window = ImGui::FindWindowByName(window_name.c_str());
        if (window == nullptr || !window->Active) return false;
        const ImGuiID id = window->GetIDNoKeepAlive(label.c_str());
        for (float dy = step * 0.5f; dy < window->Size.y; dy += step) {
            for (float dx = step * 0.5f; dx < window->Size.x; dx += step) {
                const ImVec2 point(window->Pos.x + dx, window->Pos.y + dy);
                frame(draw, point);
                if (ImGui::GetCurrentContext()->HoveredId == id) {
                    click_at(draw, point);
                    return true;
                }
            }
        }
        return false;
    }

    // Clicks the item of that id in the named window, found by hovering.
    bool click_id(const std::function<void()>& draw, const std::string& window_name, ImGuiID id, float step = 4.0f) {
        frame(draw);
        frame(draw);
        ImGuiWindow* window = ImGui::FindWindowByName(window_name.c_str());
        if (window == nullptr || !window->Active) return false;
        for (float dy = step * 0.5f; dy < window->Size.y; dy += step) {
            for (float dx = step * 0.5f; dx < window->Size.x; dx += step) {
                const ImVec2 point(window->Pos.x + dx, window->Pos.y + dy);
                frame(draw, point);
                if (ImGui::GetCurrentContext()->HoveredId == id) {
                    click_at(draw, point);
                    return true;
                }
            }
        }
        return false;
    }

    // The id of an item labelled `label` in the table `table` of the named window, with
    // the integer ids pushed inside the table.
    static ImGuiID table_item_id(const std::string& window_name, const char* table, const std::string& label,
                                 std::vector<int> pushed = {}) {
        ImGuiWindow* window = ImGui::FindWindowByName(window_name.c_str());
        if (window == nullptr) return 0;
        ImGuiID seed = window->GetIDNoKeepAlive(table);
        for (int n : pushed) seed = ImHashData(&n, sizeof n, seed);
        return ImHashStr(label.c_str(), 0, seed);
    }

    // Clicks down a column of points until `done` holds; false when it never does.
    bool click_until(const std::function<void()>& draw, ImVec2 from, float to_y, const std::function<bool()>& done,
                     float step = 5.0f) {
        for (float y = from.y; y < to_y; y += step) {
            click_at(draw, ImVec2(from.x, y));
            if (done()) return true;
        }
        return false;
    }

    static bool popup_open(const char* name) {
        ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window != nullptr && window->Active;
    }

    TestShare share_;
    HeadlessImGui imgui_;
    std::unique_ptr<Client> client_;
    std::vector<std::shared_ptr<PortalRecord>> portals_made_;
    // When set, portals are made (or refused) by this instead of being recorded.
    PortalFactory failing_factory_;
};

}  // namespace telmora::test
