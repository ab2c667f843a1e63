#pragma once
// The explorer's application object: the window and its frame loop, the menus,
// the configuration-error view, the EULA gate, the start-up screen and the content
// (backend tabs, collections and tags tables, portal tabs), the configuration, help
// and About windows, the shared mouse state of the portals and the playback device
// of the audible-range test tone.
// Everything here runs on the main thread, apart from the start-up threads (see
// BackendStartup); the playback device calls its data callback on a thread of its own.
//
// Lock order: the portals mutex is never held while the backends mutex is taken;
// the backends mutex comes before the public-backend mutex.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "client/frontend/backend_map.h"
#include "client/frontend/backend_startup.h"
#include "client/frontend/login_slot.h"
#include "client/frontend/portal_tab.h"
#include "client/frontend/sine_tone.h"
#include "client/frontend/thumbnail_textures.h"
#include "client/frontend/tone_device.h"
#include "client/portal/mouse_state.h"
#include "client/portal/texture_upload.h"
#include "common/config_struct.h"
#include "common/data_file_removal.h"
#include "common/eula.h"

struct GLFWwindow;

namespace telmora {

// The built-in Quick Start text (markdown) of the help window.
std::string_view quick_start_text();

class Client {
public:
    // What the main area of the last frame showed.
    enum class Screen { none, config_errors, eula, startup, content };

    // An open portal and the backend whose collection it shows.
    struct PortalEntry {
        std::shared_ptr<PortalTab> portal;
        std::shared_ptr<BaseBackendClient> backend;
    };

    // Opens the window and the playback device, then starts the start-up threads;
    // raises std::runtime_error "Unable to setup imgui" when no window opens.
    Client();
    // For tests that draw into an ImGui context of their own: no window, no playback
    // device, and the start-up threads only when start_startup() is called.
    struct Headless {};
    explicit Client(Headless, PortalFactory factory);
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

    // Start-up (threads in BackendStartup).
    void start_startup();
    BackendStartup& startup() { return *startup_; }
    void show_startup();
    // Tells the start-up pass to go on once the public-backend login it asked for closed
    // without a login; called each frame after the "Add Backend" dialog.
    void end_public_login_prompt_unless(bool dialog_open);

    // Backend management: the add-backend dialog, backend tabs, per-frame content.
    void show_add_backend();
    void show_login();
    void show_backend_tabs();
    void show_content();
    void show_invalid_tmc_files();

    // Collections, tags and portals.
    void show_collections_table(const std::shared_ptr<BaseBackendClient>& backend);
    void show_tags_table(const std::shared_ptr<BaseBackendClient>& backend);
    void open_loaded_portals(const std::shared_ptr<BaseBackendClient>& backend);
    // The modal naming a loaded collection whose portal could not be made, one at a time.
    void show_portal_error();
    const std::vector<std::string>& portal_errors() const { return portal_errors_; }
    void show_portals();

    // Configuration, help and About.
    void show_config_window();
    void show_time_direction_menu(bool& changed);
    void show_audible_range(bool& changed);
    void load_usage_info();
    void show_about();
    void show_local_backends(bool& changed, int& selected);
    void show_http_backends(bool& changed, int& selected);

    // State the windows act on, for callers that drive them.
    BackendMap& backends() { return backends_; }
    LoginSlot& login() { return login_; }
    std::mutex& portals_mutex() { return portals_mutex_; }
    std::map<std::string, PortalEntry>& portals() { return portals_; }
    const YAML::Node& usage_info() const { return usage_info_; }
    bool& config_open() { return config_open_; }
    bool& about_open() { return about_open_; }
    bool tone_playing() const { return tone_playing_; }
    const SineTone& tone() const { return *tone_; }
    // Opens the test tone's playback device (the windowed constructor does so itself).
    void open_tone_device();
    // Takes the latest published configuration (draw_frame does so every frame).
    void refresh_config();

private:
    void draw_gui();
    void show_menu_bar();
    void show_config_errors();
    void show_eula();
    void recover_from(const std::string& what);
    void show_unexpected_error();
    void render();
    void open_add_backend_modal();
    void show_listing_error(const std::string& key, const std::shared_ptr<BaseBackendClient>& backend,
                            std::vector<std::string>& removed);
    void request_collection(const std::shared_ptr<BaseBackendClient>& backend, const std::string& collection_id,
                            const PortalBounds& bounds, const char* what);
    // Takes the portals out of the map under its mutex, destroys them outside it, then
    // unloads their collections.
    void close_portals(const std::vector<std::string>& keys);
    void reload_portals();
    // Publishes and writes the edits the configuration window gathered this frame, then
    // reloads every portal and starts a backend pass the HTTP table asked for.
    void apply_config_edits();
    void toggle_tone(float frequency);
    void stop_tone();
    void show_local_removal_dialog(bool& changed, int& selected);
    void show_http_removal_dialog(bool& changed, int& selected);
    std::shared_ptr<PortalTab> make_spectral_portal(const PortalRequest& request);

    std::shared_ptr<spdlog::logger> logger_;
    GLFWwindow* window_ = nullptr;
    std::shared_ptr<const ConfigStruct> config_;
    std::shared_ptr<Eula> eula_;

    BackendMap backends_;
    std::mutex portals_mutex_;
    std::map<std::string, PortalEntry> portals_;
    PortalFactory portal_factory_;
    // Why portals of loaded collections could not be made, oldest first, until the user saw them.
    std::vector<std::string> portal_errors_;
    LoginSlot login_;
    std::unique_ptr<BackendStartup> startup_;
    bool login_prompt_shown_ = false;
    // The "Add Backend" dialog shows the public-backend login the start-up asked for.
    bool public_login_prompt_open_ = false;

    bool how_to_use_open_ = false;
    bool about_open_ = false;
    bool mouse_keys_open_ = false;
    bool config_open_ = false;
    bool confirm_local_removal_ = false;
    bool confirm_http_removal_ = false;
    int selected_backend_row_ = -1;
    bool collection_selected_ = false;
    bool tag_selected_ = false;
    ThumbnailTextures thumbnails_{delete_texture};
    DeleteChoices delete_choices_;
    std::size_t undeleted_files_ = 0;
    std::string removal_refusal_;
    std::vector<std::function<void(ConfigStruct&)>> config_edits_;
    bool rerun_requested_ = false;

    // The add-backend dialog's step 1.
    int backend_type_ = 0;
    std::string backend_type_error_;

    YAML::Node usage_info_{YAML::NodeType::Sequence};
    MouseState mouse_;

    bool audible_range_loaded_ = false;
    float audible_min_ = 20.0f;
    float audible_max_ = 10000.0f;
    bool tone_playing_ = false;
    std::shared_ptr<SineTone> tone_;
    std::unique_ptr<ToneDevice> device_;

    Screen screen_ = Screen::none;
    std::string unexpected_error_;
};

}  // namespace telmora
