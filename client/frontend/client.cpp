#include "client/frontend/client.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "client/frontend/window_size.h"
#include "common/config.h"
#include "common/gui/eula_window.h"
#include "common/gui/how_to_use_window.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"
#include "common/logging.h"

namespace telmora {

namespace {

constexpr const char* kUnexpectedError = "Unexpected Error";

// Receives ImGui's notes on the windows it had to close after a failed frame.
void log_recovery(void* user_data, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    static_cast<spdlog::logger*>(user_data)->debug("{}", text);
}

}  // namespace

Client::Client() : logger_(fetch_named_logger("Client")), config_(Config::config_struct()) {
    logger_->trace("setting up window...");
    window_ = imgui_utils::setup("client");
    logger_->trace("window setup returned.");
    if (window_ == nullptr) {
        logger_->error("Failed to setup imgui");
        throw std::runtime_error("Unable to setup imgui");
    }
    open_tone_device();
}

Client::~Client() {
    logger_->debug("Destructor...");
    logger_->debug("portals deleted");
    if (device_) {
        device_->stop();
        device_.reset();
    }
    imgui_utils::teardown(window_);
    logger_->debug("imgui teardown complete");
    logger_->debug("Destructor for Client complete");
}

void Client::open_tone_device() {
    tone_ = std::make_shared<SineTone>();
    try {
        device_ = std::make_unique<ToneDevice>(tone_);
    } catch (const std::exception& e) {
        logger_->error("Failed to open audio playback device: {}", e.what());
    }
}

void Client::main_loop() {
    while (!should_close()) {
        begin_frame();
        draw_frame();
    }
}

bool Client::should_close() const { return glfwWindowShouldClose(window_) != 0; }

void Client::begin_frame() {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
}

void Client::draw_frame() {
    ImGui::NewFrame();
    try {
        draw_gui();
    } catch (const std::exception& e) {
        recover_from(e.what());
    } catch (...) {
        recover_from("unknown exception");
    }
    show_unexpected_error();
    render();

    int width = 0;
    int height = 0;
    glfwGetWindowSize(window_, &width, &height);
    try {
        store_window_size(width, height);
    } catch (const std::exception& e) {
        // Shown from the next frame on, like any other failure of a frame.
        logger_->error("Exception in main_loop: {}", e.what());
        unexpected_error_ = e.what();
    }
}

void Client::draw_gui() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_MenuBar;
    ImGui::Begin("Telmora", nullptr, kFlags);
    // Settings change by publishing a new record; each frame works on the latest one.
    config_ = Config::config_struct();
    show_menu_bar();
    show_how_to_use(how_to_use_open_, usage_info_, *config_->strings);

    if (config_error.size() < 2) {
        if (!eula_) eula_ = std::make_shared<Eula>();
        if (!eula_->explorer_accepted()) {
            screen_ = Screen::eula;
            show_eula();
        } else {
            screen_ = Screen::content;
            show_content();
        }
    } else {
        screen_ = Screen::config_errors;
        show_config_errors();
    }
    ImGui::End();
}

void Client::show_menu_bar() {
    if (!ImGui::BeginMenuBar()) return;
    if (ImGui::BeginMenu("Tools")) {
        if (ImGui::MenuItem("View/Edit Configuration")) config_open_ = !config_open_;
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Help")) {
        if (ImGui::MenuItem(config_->strings->how_to_use.c_str())) how_to_use_open_ = !how_to_use_open_;
        if (ImGui::MenuItem(config_->strings->about.c_str())) about_open_ = !about_open_;
        ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
}

void Client::show_config_errors() {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
    const float margin = ImGui::GetStyle().WindowPadding.y;
    const ImVec2 available = ImGui::GetContentRegionAvail();
    ImGui::BeginChild("##config-errors", ImVec2(available.x, available.y - margin), true);
    render_markdown(fmt::format("# Config File Errors\n{}", config_error), imgui_utils::markdown_config());
    ImGui::EndChild();
}

void Client::show_eula() {
    switch (show_eula_window(*config_->strings)) {
        case EulaChoice::accept:
            eula_->set_explorer_accepted(true);
            break;
        case EulaChoice::decline:
            eula_->set_explorer_accepted(false);
            glfwSetWindowShouldClose(window_, GLFW_TRUE);
            break;
        case EulaChoice::none:
            break;
    }
}

// The backend tabs, tables and portals come here; until then the area stays empty.
void Client::show_content() {}

void Client::recover_from(const std::string& what) {
    if (what != unexpected_error_) logger_->error("Exception in main_loop: {}", what);
    // Closes whatever windows, tables and popups the failed frame left open.
    ImGui::ErrorCheckEndFrameRecover(&log_recovery, logger_.get());
    unexpected_error_ = what;
}

void Client::show_unexpected_error() {
    if (unexpected_error_.empty()) return;
    if (!ImGui::IsPopupOpen(kUnexpectedError)) ImGui::OpenPopup(kUnexpectedError);
    bool open = true;
    if (ImGui::BeginPopupModal(kUnexpectedError, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("The last frame failed:");
        ImGui::TextUnformatted(unexpected_error_.c_str());
        if (ImGui::Button(config_->strings->buttons.ok.c_str())) {
            open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    if (!open) unexpected_error_.clear();
}

void Client::render() {
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
}

}  // namespace telmora
