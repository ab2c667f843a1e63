#pragma once
// The explorer's application object: the window and its frame loop, the menus,
// the configuration-error view, the EULA gate and the content, the shared mouse
// state of the portals and the playback device of the audible-range test tone.
// Everything here runs on the main thread; the playback device calls its data
// callback on a thread of its own.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "client/frontend/sine_tone.h"
#include "client/frontend/tone_device.h"
#include "client/portal/mouse_state.h"
#include "common/config_struct.h"
#include "common/eula.h"

struct GLFWwindow;

namespace telmora {

class Client {
public:
    // What the main area of the last frame showed.
    enum class Screen { none, config_errors, eula, content };

    // Opens the window and the playback device; raises std::runtime_error
    // "Unable to setup imgui" when no window opens.
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs frames until the window is asked to close.
    void main_loop();

    // One frame in two steps: begin_frame polls the window's events and lets the
    // window back end read the input; draw_frame builds, renders and shows the GUI
    // and stores a changed window size.
    void begin_frame();
    void draw_frame();

    bool should_close() const;
    Screen screen() const { return screen_; }
    // The message of the "Unexpected Error" window while it is open, else empty.
    const std::string& unexpected_error() const { return unexpected_error_; }
    bool device_open() const { return device_ != nullptr; }
    GLFWwindow* window() const { return window_; }

private:
    void draw_gui();
    void show_menu_bar();
    void show_config_errors();
    void show_eula();
    void show_content();
    void recover_from(const std::string& what);
    void show_unexpected_error();
    void render();
    void open_tone_device();

    std::shared_ptr<spdlog::logger> logger_;
    GLFWwindow* window_ = nullptr;
    std::shared_ptr<const ConfigStruct> config_;
    std::shared_ptr<Eula> eula_;
    bool how_to_use_open_ = false;
    bool about_open_ = false;
    bool config_open_ = false;
    YAML::Node usage_info_{YAML::NodeType::Sequence};
    MouseState mouse_;
    std::shared_ptr<SineTone> tone_;
    std::unique_ptr<ToneDevice> device_;
    Screen screen_ = Screen::none;
    std::string unexpected_error_;
};

}  // namespace telmora
