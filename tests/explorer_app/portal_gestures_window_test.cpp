// The portal's gestures on the real explorer window, with a user's input from xdotool on
// an X server of the test's own: wheel (and Shift+wheel), middle-button drag, Home and
// double-click, each seen in the portal's bounds. The test draws the frames itself while
// xdotool sends its events, as the program's loop would.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/frontend/client.h"
#include "client/frontend/spectral_portal_tab.h"
#include "client/portal/navigation/view_axes.h"
#include "client/portal/spectral_portal.h"
#include "common/config.h"
#include "tests/support/client_frames.h"
#include "tests/support/draw_data_images.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/test_loggers.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

constexpr double kStep = 1.25;  // one wheel notch

class PortalGesturesWindow : public testing::Test, protected test::ClientWindowHarness {
protected:
    void SetUp() override {
        if (!test::program_on_path("Xvfb") || !test::program_on_path("xdotool")) {
            GTEST_SKIP() << "Xvfb or xdotool is missing";
        }
        x_ = std::make_unique<test::PrivateXServer>(1280, 1000);
        if (const char* display = std::getenv("DISPLAY")) saved_display_ = display;
        setenv("DISPLAY", x_->display().c_str(), 1);
        start_share();
        collection_ = test::write_spectrogram_collection(share_ / "data" / "public", 4, 4, 64).basename;
        Config::update([this](ConfigStruct& config) {
            config.server.local_backends = {LocalBackendConfig("demo", (share_ / "data").string(), false)};
        });
        open_client();
    }
    void TearDown() override {
        if (!x_) return;
        close_client();
        if (saved_display_) {
            setenv("DISPLAY", saved_display_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }

    // A frame with the window's own input, as the program draws it.
    void live_frame() {
        client_->begin_frame();
        client_->draw_frame();
    }

    SpectralPortal* portal() {
        std::lock_guard lock(client_->portals_mutex());
        for (auto& [id, entry] : client_->portals()) {
            if (auto* tab = dynamic_cast<SpectralPortalTab*>(entry.portal.get())) return &tab->portal();
        }
        return nullptr;
    }

    // Clicks down the collections table's first column until the portal is open.
    bool open_portal() {
        for (int i = 0; i < 200 && portal() == nullptr; ++i) {
            ImGuiWindow* table = nullptr;
            for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
                if (window->Active && std::string(window->Name).find("Collections") != std::string::npos) table = window;
            }
            if (table == nullptr) {
                frame();
                continue;
            }
            for (float y = table->Pos.y + 2.0f; y < table->Pos.y + 80.0f && portal() == nullptr; y += 4.0f) {
                click(ImVec2(table->Pos.x + 20.0f, y));
                frames_until([&] { return portal() != nullptr; }, 1s);
            }
        }
        return portal() != nullptr;
    }

    // Where the last frame drew the spectrogram picture.
    std::optional<test::ScreenRect> spec_rect() {
        const auto texture = reinterpret_cast<ImTextureID>(std::uintptr_t{portal()->spec_texture()});
        return test::find_image_rect(ImGui::GetDrawData(), texture);
    }

    // Runs xdotool with `arguments` while frames are drawn, then draws until `done` holds.
    ::testing::AssertionResult xdotool(const std::vector<std::string>& arguments,
                                       const std::function<bool()>& done) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test::ChildProcess tool(argv, {"DISPLAY=" + x_->display()});
        const auto limit = std::chrono::steady_clock::now() + 20s;
        std::optional<int> status;
        while (!status && std::chrono::steady_clock::now() < limit) {
            live_frame();
            status = tool.wait_for_exit(0ms);
        }
        if (status != 0) return ::testing::AssertionFailure() << "xdotool did not finish well";
        while (std::chrono::steady_clock::now() < limit) {
            if (done()) return ::testing::AssertionSuccess();
            live_frame();
        }
        return ::testing::AssertionFailure() << "the portal did not reach the expected view";
    }

    std::vector<std::string> at(ImVec2 p) const {
        return {"mousemove", "--window", window_, std::to_string(static_cast<int>(p.x)),
                std::to_string(static_cast<int>(p.y))};
    }

    std::unique_ptr<test::PrivateXServer> x_;
    std::optional<std::string> saved_display_;
    std::string collection_;
    std::string window_;
};

double time_span(const PortalBounds& b) { return b.time_max - b.time_min; }
double freq_span(const PortalBounds& b) { return b.freq_max - b.freq_min; }

TEST_F(PortalGesturesWindow, WheelMiddleDragHomeAndDoubleClickMoveThePortalsView) {
    ASSERT_TRUE(frames_until([&] { return client_->screen() == Client::Screen::content; }));
    ASSERT_TRUE(open_portal());
    ASSERT_TRUE(frames_until([&] { return portal()->spec_texture() != 0 && spec_rect().has_value(); }));
    const unsigned long id = test::find_window(*x_, "Telmora", 10s);
    ASSERT_NE(id, 0u);
    window_ = std::to_string(id);
    SpectralPortal& view = *portal();
    const PortalBounds whole = view.bounds();
    // The layout settles within a few frames of the first picture.
    for (int i = 0; i < 10; ++i) live_frame();
    const test::ScreenRect rect = *spec_rect();
    ASSERT_EQ(static_cast<int>(rect.width), view.spec_view_size().width);
    const std::int32_t direction = Config::config_struct()->client.portal.time_direction;
    const auto value_at = [&](ImVec2 p) {
        const SpecAxes axes = spec_axes(direction, view.bounds(), rect.width, rect.height);
        return std::pair(axes.time_at(p.x - rect.x, p.y - rect.y), axes.freq_at(p.x - rect.x, p.y - rect.y));
    };
    const ImVec2 point(std::floor(rect.x + 0.3f * rect.width), std::floor(rect.y + 0.4f * rect.height));

    // Two wheel notches about the point under the cursor, which keeps its time and frequency.
    ASSERT_TRUE(xdotool(at(point), [] { return true; }));
    const auto under_before = value_at(point);
    std::vector<std::string> wheel = at(point);
    for (const char* word : {"click", "--repeat", "2", "--delay", "150", "4"}) wheel.emplace_back(word);
    ASSERT_TRUE(xdotool(wheel, [&] { return time_span(view.bounds()) < time_span(whole) / kStep / 1.1; }));
    const PortalBounds zoomed = view.bounds();
    EXPECT_NEAR(time_span(zoomed), time_span(whole) / (kStep * kStep), 1e-6 * time_span(whole));
    EXPECT_NEAR(freq_span(zoomed), freq_span(whole) / (kStep * kStep), 1e-6 * freq_span(whole));
    const auto under_after = value_at(point);
    EXPECT_NEAR(under_after.first, under_before.first, 1e-6 * time_span(whole));
    EXPECT_NEAR(under_after.second, under_before.second, 1e-6 * freq_span(whole));

    // Shift+wheel: time only. Each event waits until a frame has seen it, so that a frame
    // slowed by a loaded machine never takes the key's press and release together.
    const ImGuiIO& io = ImGui::GetIO();
    ASSERT_TRUE(xdotool({"keydown", "shift"}, [&] { return io.KeyShift; }));
    std::vector<std::string> shift_wheel = at(point);
    shift_wheel.emplace_back("click");
    shift_wheel.emplace_back("4");
    ASSERT_TRUE(xdotool(shift_wheel, [&] { return time_span(view.bounds()) < time_span(zoomed) / 1.1; }));
    ASSERT_TRUE(xdotool({"keyup", "shift"}, [&] { return !io.KeyShift; }));
    EXPECT_NEAR(time_span(view.bounds()), time_span(zoomed) / kStep, 1e-6 * time_span(whole));
    EXPECT_DOUBLE_EQ(view.bounds().freq_min, zoomed.freq_min);
    const PortalBounds before_drag = view.bounds();

    // A middle-button drag 100 pixels to the left: the content follows, showing higher
    // frequencies (time runs down, frequency right), the time range unchanged. Each step
    // waits until a frame has seen it.
    const double hz_per_pixel = freq_span(before_drag) / rect.width;
    ASSERT_TRUE(xdotool({"mousedown", "2"}, [&] { return io.MouseDown[ImGuiMouseButton_Middle]; }));
    const ImVec2 halfway(point.x - 50.0f, point.y);
    ASSERT_TRUE(xdotool(at(halfway), [&] {
        return io.MousePos.x == halfway.x && view.bounds().freq_min > before_drag.freq_min + 40.0 * hz_per_pixel;
    }));
    ASSERT_TRUE(xdotool(at(ImVec2(point.x - 100.0f, point.y)),
                        [&] { return view.bounds().freq_min > before_drag.freq_min + 90.0 * hz_per_pixel; }));
    ASSERT_TRUE(xdotool({"mouseup", "2"}, [&] { return !io.MouseDown[ImGuiMouseButton_Middle]; }));
    EXPECT_NEAR(view.bounds().freq_min - before_drag.freq_min, 100.0 * hz_per_pixel, 1.0 * hz_per_pixel);
    EXPECT_DOUBLE_EQ(view.bounds().time_min, before_drag.time_min);

    // Home: the whole collection.
    ASSERT_TRUE(xdotool({"keydown", "Home"}, [&] { return view.bounds().same_area(whole); }));
    ASSERT_TRUE(xdotool({"keyup", "Home"}, [] { return true; }));

    // Zoomed in again, a double-click shows the whole collection.
    wheel = at(point);
    wheel.emplace_back("click");
    wheel.emplace_back("4");
    ASSERT_TRUE(xdotool(wheel, [&] { return !view.bounds().same_area(whole); }));
    // The second click follows once a frame has seen the first, within a double-click time
    // long enough for a loaded machine.
    ImGui::GetIO().MouseDoubleClickTime = 2.0f;
    const double first_click_before = io.MouseClickedTime[ImGuiMouseButton_Left];
    std::vector<std::string> first_click = at(point);
    first_click.emplace_back("click");
    first_click.emplace_back("1");
    ASSERT_TRUE(xdotool(first_click, [&] { return io.MouseClickedTime[ImGuiMouseButton_Left] != first_click_before; }));
    ASSERT_TRUE(xdotool({"click", "1"}, [&] { return view.bounds().same_area(whole); }));
}

}  // namespace
}  // namespace telmora
