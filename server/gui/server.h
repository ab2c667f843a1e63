#pragma once
// The engine's GUI shell: owns the window and runs the frame loop. Each frame
// shows, in this order of precedence, the configuration errors, the licence
// agreement, the validation errors, the start screen with its login, or, once
// the central controller exists, the archive catalogue. Everything here runs on
// the main thread.

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "common/config_struct.h"

struct GLFWwindow;

namespace telmora {

class BaseLogin;
class ConfigWindow;
class Eula;
class TelCentral;

class Server {
public:
    // Opens the window; throws std::runtime_error "imgui_utils::setup() failed" when it cannot.
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs frames until the window is asked to close.
    void custom_main_loop();
    // One pass of the loop; false, with nothing drawn, once the window should close.
    bool frame();

    // Opens the Login modal for this login step (the start screen's OK passes a new public-cloud login).
    void begin_login(std::shared_ptr<BaseLogin> login);

    // The size to store for a framebuffer of width x height, or none when the stored
    // size already matches or the framebuffer is empty (a minimised window).
    static std::optional<DisplaySize> display_size_to_store(int width, int height, const DisplaySize& stored);

    GLFWwindow* window() const { return window_; }
    const std::string& validation_errors() const { return validation_errors_; }
    std::shared_ptr<TelCentral> central() const { return central_; }
    std::shared_ptr<BaseLogin> login_object() const { return login_object_; }
    // The help sections of "How to use" (see split_usage_info).
    const YAML::Node& usage_info() const { return usage_info_; }
    ConfigWindow& config_window() { return *config_window_; }

private:
    void draw_content();
    void show_menu_bar();
    void show_config_errors();
    void show_eula();
    void show_main();
    void show_start();
    void show_login_popup();
    void show_validate_config();
    void show_unexpected_error();
    void validate_config();
    void load_usage_info();
    void store_display_size();

    std::shared_ptr<spdlog::logger> logger_;
    GLFWwindow* window_ = nullptr;
    std::shared_ptr<Eula> eula_;
    // Menu flags; the windows they open are drawn by the help and configuration drawers.
    bool show_how_to_use_ = false;
    bool show_about_ = false;
    bool show_config_ = false;
    YAML::Node usage_info_{YAML::NodeType::Sequence};
    std::unique_ptr<ConfigWindow> config_window_;
    std::string validation_errors_;
    std::shared_ptr<TelCentral> central_;
    std::shared_ptr<BaseLogin> login_object_;
};

}  // namespace telmora
