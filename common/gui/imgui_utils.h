#pragma once
// Window and ImGui start-up shared by both programs, and three small widgets.

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/gui/markdown.h"

struct GLFWwindow;
struct ImFont;

namespace telmora::imgui_utils {

// What setup takes from the configuration for one program.
struct WindowSettings {
    int width = 1200;
    int height = 800;
    std::string title;
    std::string layout_file_name;  // in the share directory
    std::filesystem::path share_path;
    bool enable_viewports = false;
    bool enable_dark_mode = true;
    std::string font;       // relative to the share directory, or absolute
    std::string font_bold;  // same rule
    float font_size = 13.0f;
};

// Settings of app type "client" (viewing program) or "server" (processing program)
// from the current configuration; any other type raises "unknown app type: {}".
WindowSettings window_settings(const std::string& app_type);

// Opens the window with an OpenGL 3.0 context and prepares ImGui (layout file,
// style, fonts, markdown_config, window icon). Null when GLFW or the window fails.
GLFWwindow* setup(const std::string& app_type);
GLFWwindow* setup(const WindowSettings& settings);

// Undoes setup: back ends, ImGui context, window, GLFW.
void teardown(GLFWwindow* window);

// "(?)" or the label in the disabled colour, with a tooltip holding `text` once hovered a moment.
void help_marker(std::string_view text, const char* label = nullptr);

// One of | / - \ changing every 50 ms of ImGui time, for "%c Logging in..." texts.
char spinner();

// Moves the cursor right so that `text` drawn next stands centred in the column;
// returns the cursor x. A text wider than the column leaves the cursor alone.
float center_cursor(std::string_view text);

// The markdown setup of help, EULA, about and error texts: heading fonts, link icon
// and the link callback that opens web links in the browser.
MarkdownConfig& markdown_config();

// Opens http(s) links with the desktop's browser; images and other schemes are ignored.
void open_link(const MarkdownLinkData& link);

// The thread that ran setup; texture uploads are refused from other threads.
std::thread::id gui_thread_id();

// Absolute path of the ImGui layout file chosen by the last setup.
const std::string& layout_file_path();

// Heading font of level 1..3 (null before setup).
ImFont* heading_font(int level);

}  // namespace telmora::imgui_utils
