/*
 * Sets up the window, the start-up threads and the tone device, then draws frame after frame until
 * the window is asked to close. Each frame polls input, takes the latest configuration and shows
 * one main screen: configuration errors, the licence, start-up progress or the content, in that
 * order of precedence. An exception while drawing is caught within the frame, the windows it left
 * open are closed, and its message stays in a popup until dismissed. Shutdown raises the close
 * flag first, then releases portals, backends, threads, sound, textures and the window.
 */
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

#include "client/frontend/mouse_keys_window.h"
#include "client/frontend/overlay_plugins.h"
#include "client/frontend/window_size.h"
#include "common/config.h"
#include "common/gui/eula_window.h"
#include "common/gui/how_to_use_window.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"

namespace telmora {

namespace {

constexpr const char* kUnexpectedError = "Unexpected Error";

// Receives ImGui's notes on the windows it had to close after a failed frame.
void log_recovery(void* user_data, const char* format, ...) {
    // Text beyond 511 characters is cut, as vsnprintf keeps the last byte for the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Passed as an argument, so that braces in the text are not read as format placeholders.
    static_cast<spdlog::logger*>(user_data)->debug("{}", text);
}

}  // namespace

Client::Client()
    : logger_(fetch_named_logger("Client")),
      config_(Config::config_struct()),
      portal_factory_([this](const PortalRequest& request) { return make_spectral_portal(request); }) {
    logger_->trace("setting up window...");
    window_ = imgui_utils::setup("client");
    logger_->trace("window setup returned.");
    if (window_ == nullptr) {
        logger_->error("Failed to setup imgui");
        throw std::runtime_error("Unable to setup imgui");
    }
    // The start-up object keeps references to backends_ and login_, so its threads must be joined
    // before those members go.
    startup_ = std::make_unique<BackendStartup>(backends_, login_, load_overlay_plugins);
    load_usage_info();
    open_tone_device();
    start_startup();
}

Client::Client(Headless, PortalFactory factory)
    : logger_(named_logger_or_silent("Client")),
      config_(Config::config_struct()),
      portal_factory_(std::move(factory)),
      tone_(std::make_shared<SineTone>()) {
    startup_ = std::make_unique<BackendStartup>(backends_, login_, load_overlay_plugins);
    load_usage_info();
}

Client::~Client() {
    logger_->debug("Destructor...");
    // Ends the waits a running pass may be in; otherwise the join further down could block on a
    // login that no frame will show any more.
    startup_->request_close();
    std::map<std::string, PortalEntry> portals;
    {
        // The portals leave the map under the lock but are destroyed after it is released, so no
        // portal destructor runs with the mutex held.
        std::lock_guard lock(portals_mutex_);
        portals.swap(portals_);
    }
    for (auto& [key, entry] : portals) {
        logger_->debug("deleting portal");
        entry.portal.reset();
        logger_->debug("deleted portal");
    }
    // Drops the entries' shares in their backends before the map's own shares go.
    portals.clear();
    logger_->debug("portals deleted");
    const auto delete_backends = [this] {
        std::lock_guard lock(backends_.mutex);
        for (auto& [key, backend] : backends_.clients) {
            logger_->debug("deleting backend");
            // The worker is told to stop before this thread waits for it.
            backend->request_stop();
            backend->join_load_collection_worker();
            backend.reset();
            logger_->debug("deleted backend");
        }
        backends_.clients.clear();
    };
    delete_backends();
    startup_->join();
    // A pass that ended while the backends were deleted may have stored one more.
    delete_backends();
    if (device_) {
        device_->stop();
        device_.reset();
    }
    // Deleting textures needs the window's OpenGL context, so this comes before the teardown.
    thumbnails_.free_all();
    if (window_ != nullptr) {
        imgui_utils::teardown(window_);
        logger_->debug("imgui teardown complete");
    }
    logger_->debug("Destructor for Client complete");
}

void Client::start_startup() { startup_->start(); }

void Client::refresh_config() { config_ = Config::config_struct(); }

void Client::open_tone_device() {
    // A tone that already exists, as after the headless constructor, is kept and given to the
    // device.
    if (!tone_) tone_ = std::make_shared<SineTone>();
    try {
        device_ = std::make_unique<ToneDevice>(tone_);
    } catch (const std::exception& e) {
        // Not fatal: device_ stays null and the explorer runs without sound.
        logger_->error("Failed to open audio playback device: {}", e.what());
    }
}

void Client::main_loop() {
    while (!should_close()) {
        begin_frame();
        draw_frame();
    }
    startup_->request_close();
}

// Without a window this is always false, so main_loop would not end for a headless client.
bool Client::should_close() const { return window_ != nullptr && glfwWindowShouldClose(window_) != 0; }

void Client::begin_frame() {
    // Events come first, so that the back ends hand this frame's input to ImGui::NewFrame in
    // draw_frame.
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
    // Comes after the recovery, so a failure in draw_gui is shown in the same frame, and before
    // render, which ends the ImGui frame.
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
    refresh_config();
    if (should_close()) startup_->request_close();
    show_menu_bar();
    show_how_to_use(how_to_use_open_, usage_info_, *config_->strings);
    show_about();
    show_mouse_and_keys(mouse_keys_open_);
    show_config_window();

    // A text of zero or one character counts as no error. Errors come before the licence and
    // start-up checks, so neither screen appears while the configuration is broken.
    if (config_error.size() < 2) {
        if (!eula_) eula_ = std::make_shared<Eula>();
        if (!eula_->explorer_accepted()) {
            screen_ = Screen::eula;
            show_eula();
        } else if (startup_->starting_up()) {
            screen_ = Screen::startup;
            show_startup();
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
        if (ImGui::MenuItem("Mouse and keys")) mouse_keys_open_ = !mouse_keys_open_;
        if (ImGui::MenuItem(config_->strings->about.c_str())) about_open_ = !about_open_;
        ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
}

void Client::show_config_errors() {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
    const float margin = ImGui::GetStyle().WindowPadding.y;
    const ImVec2 available = ImGui::GetContentRegionAvail();
    // The child is shortened by one window padding, so that its lower border stays clear of the
    // window's edge.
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
            // This only marks the window: the current frame is still finished, and main_loop stops
            // at its next check.
            if (window_ != nullptr) glfwSetWindowShouldClose(window_, GLFW_TRUE);
            break;
        case EulaChoice::none:
            break;
    }
}

void Client::recover_from(const std::string& what) {
    // A fault that repeats in each frame is logged once, as its text equals the one still on
    // display. After the user dismisses the popup the text is empty, so the same fault is logged
    // again.
    if (what != unexpected_error_) logger_->error("Exception in main_loop: {}", what);
    // Closes whatever windows, tables and popups the failed frame left open.
    ImGui::ErrorCheckEndFrameRecover(&log_recovery, logger_.get());
    unexpected_error_ = what;
}

void Client::show_unexpected_error() {
    if (unexpected_error_.empty()) return;
    // The popup follows unexpected_error_: while there is a text it is opened again if anything
    // closed it. Both the title bar's close button and OK set open to false, and only then is the
    // text cleared.
    if (!ImGui::IsPopupOpen(kUnexpectedError)) ImGui::OpenPopup(kUnexpectedError);
    bool open = true;
    if (ImGui::BeginPopupModal(kUnexpectedError, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        gui::wrapped_text("The last frame failed:");
        gui::wrapped_text(unexpected_error_);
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
    // The viewport is in pixels, which can differ from the window size that draw_frame stores: at
    // a display scale of 2, a 1280 by 720 window may have a 2560 by 1440 framebuffer.
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
}

}  // namespace telmora
