// The real explorer window under the virtual X server: a local backend's collection is
// listed, a click on its row opens its portal tab, and closing the tab unloads it.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "client/frontend/client.h"
#include "common/config.h"
#include "tests/support/client_frames.h"
#include "tests/support/file_contents.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

// Drives the application's own frames and finds its targets through ImGui's internal window and
// tab-bar lists, since the layout decides where they stand. The fixture writes the collection and
// names its directory in the configuration before the client opens, so the client starts with the
// backend already configured. The test then goes by stages, drawing frames until a log line, a
// window or the portal count shows that a stage is done, because the next one reads what it
// produced.
class ExplorerWindow : public testing::Test, protected test::ClientWindowHarness {
protected:
    void SetUp() override {
        start_share();
        collection_ = test::write_spectrogram_collection(share_ / "data" / "public", 2, 2, 64).basename;
        Config::update([this](ConfigStruct& config) {
            // Replaces the whole list, so demo is the only local backend and its collection the
            // one the table can show.
            config.server.local_backends = {LocalBackendConfig("demo", (share_ / "data").string(), false)};
        });
        open_client();
    }
    void TearDown() override { close_client(); }

    static ImGuiWindow* window_containing(const std::string& fragment) {
        // ImGui builds a child window's name from its parent's name and an id, hence the search by
        // fragment. Windows no longer drawn stay in this list, so Active must be checked too.
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && std::string(window->Name).find(fragment) != std::string::npos) return window;
        }
        return nullptr;
    }
    std::size_t open_portals() {
        // The lock is held only for the count, so a polling condition never keeps it across a
        // frame.
        std::lock_guard lock(client_->portals_mutex());
        return client_->portals().size();
    }
    // Clicks down the collections table's first column until `done` holds.
    template <typename Condition>
    bool click_rows_until(Condition done) {
        ImGuiWindow* table = window_containing("Collections");
        if (table == nullptr) return false;
        // Offsets 2, 6, ... 78 give at most 20 clicks, which pass over the header without knowing
        // the row height.
        for (float y = table->Pos.y + 2.0f; y < table->Pos.y + 80.0f; y += 4.0f) {
            click(ImVec2(table->Pos.x + 20.0f, y));
            if (done()) return true;
        }
        return false;
    }

    std::string collection_;
};

TEST_F(ExplorerWindow, ACollectionRowOpensItsPortalAndClosingTheTabUnloadsIt) {
    test::ScopedLogCapture log("Client");
    ASSERT_TRUE(frames_until([&] { return client_->screen() == Client::Screen::content; }));
    EXPECT_TRUE(log.contains("Initializing backends complete"));
    ASSERT_TRUE(frames_until([&] { return window_containing("Collections") != nullptr; }));

    ASSERT_TRUE(click_rows_until([&] { return log.contains("Selected collect " + collection_); }));
    // The log line comes from the selection; the portal itself may appear only some frames later.
    ASSERT_TRUE(frames_until([&] { return open_portals() == 1; }));
    EXPECT_TRUE(log.contains("Creating portal for " + collection_ + " -> " + collection_));
    for (int i = 0; i < 10; ++i) frame();

    // The selected tab's close button stands at its right end: probe the tab row from the right.
    ImGuiTabBar* bar = nullptr;
    // Free slots of the pool come back as null. The wanted bar has one tab, a selection and a left
    // edge beyond 200 pixels; with several matches the last one wins.
    for (int i = 0; i < ImGui::GetCurrentContext()->TabBars.GetMapSize(); ++i) {
        ImGuiTabBar* candidate = ImGui::GetCurrentContext()->TabBars.TryGetMapData(i);
        if (candidate != nullptr && candidate->Tabs.Size == 1 && candidate->SelectedTabId != 0 &&
            candidate->BarRect.Min.x > 200.0f) {
            bar = candidate;
        }
    }
    ASSERT_NE(bar, nullptr);
    const ImGuiTabItem& tab = bar->Tabs[0];
    const float y = (bar->BarRect.Min.y + bar->BarRect.Max.y) * 0.5f;
    // A tab's offset counts from the bar's left edge. With the bar at 300, offset 0 and width 120,
    // right is 420 and the probes run 418, 416, ... 382, ending early once the portal is gone.
    const float right = bar->BarRect.Min.x + tab.Offset + tab.Width;
    for (float x = right - 2.0f; x > right - 40.0f && open_portals() == 1; x -= 2.0f) click(ImVec2(x, y));
    EXPECT_EQ(open_portals(), 0u);
    EXPECT_TRUE(log.contains("Portal " + collection_ + " closed; unloading the collection from demo"));

    // Clicking the row again opens it anew.
    ASSERT_TRUE(click_rows_until([&] { return open_portals() == 1; }) ||
                frames_until([&] { return open_portals() == 1; }, 5s));
}

}  // namespace
}  // namespace telmora
