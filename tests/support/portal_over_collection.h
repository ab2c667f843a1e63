#pragma once
// A spectral portal in a headless ImGui frame loop over a small local collection of
// 4 x 4 tiles of 32 pixels, shown in one window of 800 x 600: the fixture that portal
// tests derive from. Textures are numbered rather than uploaded.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "client/backends/local_backend_client.h"
#include "client/portal/spectral_portal.h"
#include "tests/support/backend_waits.h"
#include "tests/support/draw_data_images.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"

namespace telmora::test {

class PortalOverCollection : public ::testing::Test {
protected:
    static constexpr const char* kWindow = "portal-tab";
    static constexpr int kRows = 4;
    static constexpr int kColumns = 4;
    static constexpr int kSide = 32;

    void SetUp() override {
        register_test_loggers();
        made_ = write_spectrogram_collection(share_.path() / "data" / "public", kRows, kColumns, kSide,
                                             collection_options());
        backend_ = open_local_collection(share_.path() / "data", made_.basename, "Grid");
        collection_ = backend_->get_loaded_collection(made_.basename);
        imgui_.build_fonts();
    }

    virtual SpectrogramCollectionOptions collection_options() const { return {}; }

    void TearDown() override {
        portal_.reset();
        if (backend_) {
            backend_->request_stop();
            backend_->join_load_collection_worker();
        }
    }

    PortalBounds whole() const { return to_portal_bounds(made_.record->bounds); }

    // A new portal on the collection (the one before closed first), nothing drawn yet.
    void open(const PortalBounds& requested = PortalBounds()) {
        portal_.reset();
        portal_ = std::make_unique<SpectralPortal>(collection_, backend_, cv::Size(480, 400), cv::Size(480, 400),
                                                   requested);
        portal_->set_texture_upload([this](const cv::Mat&, unsigned int& texture) {
            if (texture == 0) texture = ++next_texture_;
        });
    }

    // One frame with the mouse at `position` and the left button held or not.
    void frame(ImVec2 position = ImVec2(-1.0f, -1.0f), bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = position;
        io.MouseDown[0] = down;
        imgui_.new_frame(1.0f / 60.0f);
        imgui_.begin_window(kWindow, ImVec2(800.0f, 600.0f));
        if (before_show_) before_show_();
        portal_->show(&mouse_);
        ImGui::End();
        imgui_.end_frame();
    }

    // Frames until both pictures are drawn.
    void until_drawn() {
        ASSERT_TRUE(wait_until([&] {
            frame();
            return spec_rect() && psd_rect();
        }));
    }

    std::optional<ScreenRect> spec_rect() const { return rect_of(portal_->spec_texture()); }
    std::optional<ScreenRect> psd_rect() const { return rect_of(portal_->psd_texture()); }
    static std::optional<ScreenRect> rect_of(unsigned int texture) {
        if (texture == 0) return std::nullopt;
        return find_image_rect(ImGui::GetDrawData(), reinterpret_cast<ImTextureID>(std::uintptr_t{texture}));
    }

    TestShare share_;
    HeadlessImGui imgui_;
    SpectrogramCollection made_;
    std::shared_ptr<LocalBackendClient> backend_;
    std::shared_ptr<TelCollection> collection_;
    std::unique_ptr<SpectralPortal> portal_;
    MouseState mouse_;
    unsigned int next_texture_ = 0;
    // Runs in each frame right before the portal shows.
    std::function<void()> before_show_;
};

}  // namespace telmora::test
