// The audio sink's output window in a real window with OpenGL textures (run under Xvfb).

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/frontend/iq_proc_sinks/audio_sink.h"
#include "common/gui/imgui_utils.h"
#include "tests/iq_audio/audio_test_signals.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 900;
constexpr int kHeight = 800;
// How often a wait on the sink draws a frame, as a program would.
constexpr std::chrono::milliseconds kFramePeriod{10};

class AudioSinkWindow : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
        setenv("TELMORA_SHARE", (temp / "share").c_str(), 1);
        imgui_utils::WindowSettings settings;
        settings.width = kWidth;
        settings.height = kHeight;
        settings.title = "Audio sink test window";
        settings.layout_file_name = "explorer_imgui_cfg.ini";
        settings.share_path = temp / "share";
        settings.font = "/usr/share/fonts/truetype/croscore/Cousine-Regular.ttf";
        settings.font_bold = "/usr/share/fonts/truetype/croscore/Cousine-Bold.ttf";
        window = imgui_utils::setup(settings);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        sink.reset();  // its textures belong to this window's context
        if (window != nullptr) imgui_utils::teardown(window);
        unsetenv("TELMORA_SHARE");
    }

    // One frame with the sink's output in a window filling the screen; returns the picture (RGB).
    cv::Mat frame() {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(static_cast<float>(kWidth), static_cast<float>(kHeight)));
        ImGui::Begin("Processing Raw Data", nullptr, sink->window_flags() | ImGuiWindowFlags_NoSavedSettings);
        sink->show_output();
        ImGui::End();
        ImGui::Render();
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        cv::Mat picture(height, width, CV_8UC3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, picture.data);
        glfwSwapBuffers(window);
        cv::flip(picture, picture, 0);
        return picture;
    }

    // Distinct colours in the lower half of the window, where the pictures stand.
    static int colours_below(const cv::Mat& picture, int from_row) {
        std::vector<int> seen;
        const cv::Mat part = picture.rowRange(from_row, picture.rows);
        for (int r = 0; r < part.rows; r += 3) {
            for (int c = 0; c < part.cols; c += 3) {
                const cv::Vec3b p = part.at<cv::Vec3b>(r, c);
                const int key = (p[0] << 16) | (p[1] << 8) | p[2];
                if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
                if (seen.size() > 64) return static_cast<int>(seen.size());
            }
        }
        return static_cast<int>(seen.size());
    }

    test::TempDir temp;
    GLFWwindow* window = nullptr;
    std::unique_ptr<AudioSink> sink;
};

TEST_F(AudioSinkWindow, ShowsTheSpectrogramAndStopsAtTheEnd) {
    auto config = std::make_shared<ConfigStruct>();
    config->client.portal.time_direction = 1;
    sink = std::make_unique<AudioSink>(config);
    ASSERT_TRUE(sink->ready());
    sink->reload_config((temp / "none.yaml").string());

    // Before any audio: nothing to show below the controls.
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_FALSE(sink->display_has_data());

    IQChannels output;
    output.channels = {test::complex_tone(1000.0, 1.0, 9980.0, 0.3), test::complex_tone(-2000.0, 0.5, 9980.0, 0.3)};
    sink->consume_audio(output, test::region(1.7e9, 0.3, 1.42e9, 9980.0));
    ASSERT_EQ(sink->state(), AudioSink::kReady);
    // The window's content region changes once more than it did: a request follows it.
    sink->request_recalc();
    // The window hands its size to the worker while it draws.
    ASSERT_TRUE(test::wait_until(
        [&] {
            frame();
            return sink->display_has_data() && !sink->recalculating();
        },
        test::kWaitLimit, nullptr, kFramePeriod));
    const cv::Mat picture = frame();
    const cv::Size size = sink->spectrogram_size();
    EXPECT_GT(size.width, 300);
    EXPECT_GT(size.height, 300);
    EXPECT_GT(colours_below(picture, kHeight - size.height), 16) << "the coloured spectrogram and PSD are drawn";
    if (const char* shot = std::getenv("AUDIO_SINK_SCREENSHOT")) {
        cv::Mat bgr;
        cv::cvtColor(picture, bgr, cv::COLOR_RGB2BGR);
        cv::imwrite(shot, bgr);
    }

    // Playing 0.3 s: the window stops the device once the cursor reaches the end frame.
    sink->play();
    ASSERT_TRUE(sink->playing());
    EXPECT_TRUE(test::wait_until(
        [&] {
            frame();
            return !sink->playing();
        },
        test::kWaitLimit, nullptr, kFramePeriod));
    EXPECT_GE(sink->cursor(), sink->end_frame());
}

}  // namespace
}  // namespace telmora
