// "Find signals" in the real explorer window under the virtual X server: a click on the
// portal's button searches the view on a worker while frames go on, and proposes the drift
// scene's tones (tests/support/drift_scene.h) as candidate tags whose descriptions carry
// their drift; the settings popup's values are kept in the overlays' settings folder.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "client/frontend/client.h"
#include "client/frontend/spectral_portal_tab.h"
#include "common/config.h"
#include "tests/support/client_frames.h"
#include "tests/support/drift_scene.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

class FindSignalsWindow : public testing::Test, protected test::ClientWindowHarness {
protected:
    void SetUp() override {
        start_share();
        scene_ = test::write_drift_scene(share_ / "work", share_ / "data" / "public");
        // The scene's one window holds 2048 rows: a tone found in it drifts within a step of 4 Hz/s.
        const auto settings = share_ / "plugins" / "explorer" / "overlay" / "config";
        std::filesystem::create_directories(settings);
        test::write_file_text(settings / "com.telmora.find_signals.yaml", "snr: 12\nmin_drift_hz_s: 50\nmax_drift_hz_s: 0\n");
        Config::update([this](ConfigStruct& config) {
            config.server.local_backends = {LocalBackendConfig("demo", (share_ / "data").string(), false)};
        });
        open_client();
    }
    void TearDown() override { close_client(); }

    SpectralPortal* portal() {
        std::lock_guard lock(client_->portals_mutex());
        if (client_->portals().empty()) return nullptr;
        auto* tab = dynamic_cast<SpectralPortalTab*>(client_->portals().begin()->second.portal.get());
        return tab ? &tab->portal() : nullptr;
    }
    // Clicks down the collections table's first column until a portal is open.
    bool open_portal() {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (!window->Active || std::string(window->Name).find("Collections") == std::string::npos) continue;
            for (float y = window->Pos.y + 2.0f; y < window->Pos.y + 80.0f && portal() == nullptr; y += 4.0f)
                click(ImVec2(window->Pos.x + 20.0f, y));
            return frames_until([&] { return portal() != nullptr; }, 10s);
        }
        return false;
    }

    test::DriftScene scene_;
};

TEST_F(FindSignalsWindow, ProposesTheDriftingTonesAsCandidatesWithTheirDrift) {
    ASSERT_TRUE(frames_until([&] { return client_->screen() == Client::Screen::content; }));
    ASSERT_TRUE(frames_until([&] {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (window->Active && std::string(window->Name).find("Collections") != std::string::npos) return true;
        return false;
    }));
    ASSERT_TRUE(open_portal());
    SpectralPortal& shown = *portal();
    FindSignalsControl& control = shown.find_signals();
    EXPECT_EQ(control.settings().snr, 12.0) << "the settings file is read";
    ASSERT_TRUE(frames_until([&] { return control.button_rect().area() > 0.0f && shown.display_area()->has_data; }));

    const cv::Rect2f button = control.button_rect();
    click(ImVec2(button.x + button.width / 2.0f, button.y + button.height / 2.0f));
    ASSERT_TRUE(frames_until([&] { return !control.running() && !control.message().empty(); }, 60s));
    EXPECT_EQ(control.message(), "2 signals proposed in \"Candidate Tags\"") << "the steady carrier is dropped";

    std::vector<std::shared_ptr<CandidateTag>> tags;
    {
        CandidateTagQueue& queue = shown.renderer().candidate_tags();
        std::lock_guard lock(queue.mutex);
        tags.assign(queue.tags.begin(), queue.tags.end());
    }
    ASSERT_EQ(tags.size(), 2u);
    const std::regex drift_text("^Drift (-?[0-9.]+) Hz/s, SNR [0-9.]+, start [0-9.]+ MHz$");
    for (const auto& tone : test::drift_scene_tones()) {
        if (tone.rate_hz_s == 0.0) continue;
        int proposed = 0;
        for (const auto& tag : tags) {
            std::smatch drift;
            ASSERT_TRUE(std::regex_match(tag->description, drift, drift_text)) << tag->description;
            if (std::fabs(std::stod(drift[1]) - tone.rate_hz_s) > 4.1) continue;
            ++proposed;
            // The box spans the tone's band over the view's time; the mask draws its path.
            EXPECT_LE(tag->bounds.freq_min, scene_.tone_hz(tone, tag->bounds.time_min) + 64.0);
            EXPECT_GE(tag->bounds.freq_max, scene_.tone_hz(tone, tag->bounds.time_max) - 64.0);
            EXPECT_EQ(tag->mask.size(), shown.spec_view_size());
            EXPECT_GT(cv::countNonZero(tag->mask), tag->mask.rows / 2);
            EXPECT_TRUE(tag->selected);
        }
        EXPECT_EQ(proposed, 1) << tone.name;
    }
    // The review lists them: its window is drawn.
    ASSERT_TRUE(frames_until([&] {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (window->Active && std::string(window->Name) == "Candidate Tags") return true;
        return false;
    }));
}

}  // namespace
}  // namespace telmora
