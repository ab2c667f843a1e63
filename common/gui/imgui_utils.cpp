/*
 * Starts and stops the GLFW window with its OpenGL context and ImGui, and offers a few small
 * widgets that draw into the current ImGui window. window_settings() turns the configuration into
 * plain values, and setup() works through them in a fixed order: GLFW, window, ImGui context,
 * style, back ends, fonts, markdown configuration, icon. What must outlive a single call sits in
 * one GuiState, which setup() fills and the accessors read. teardown() releases things in the
 * reverse order and clears the font pointers that would otherwise dangle.
 */
#include "common/gui/imgui_utils.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <fmt/format.h>
#include <imgui_freetype.h>
#include <spdlog/spdlog.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "common/config.h"
#include "common/gui/icons.h"
#include "common/gui/imgui_compat.h"
#include "common/gui/wrapped_text.h"
#include "common/platform.h"

extern "C" const unsigned char telmora_window_icon_png[];
extern "C" const unsigned long telmora_window_icon_png_size;

namespace telmora::imgui_utils {

namespace fs = std::filesystem;

namespace {

// One instance serves the whole process and survives teardown(), which clears the font pointers
// but leaves the thread id and the layout path as they were. The thread id is atomic so that other
// threads can compare themselves with it.
struct GuiState {
    std::atomic<std::thread::id> gui_thread;
    std::string layout_file_path;  // the ImGui context points at this text
    std::array<ImFont*, MarkdownConfig::kHeadingLevels> headings{};
    MarkdownConfig markdown;
};

GuiState& state() {
    static GuiState gui_state;
    return gui_state;
}

// Icon glyphs of all three Font Awesome files; the atlas keeps this pointer until it is built.
const ImWchar kIconRanges[] = {icons::kIconFirst, icons::kIconLast, 0};
// ImGui keeps the glyph merged first when a code point occurs in several files, so the order
// matters: the solid file wins over the regular one.
constexpr std::array<const char*, 3> kIconFiles = {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"};

void glfw_error_callback(int error, const char* description) {
    std::printf("Glfw Error %d: %s\n", error, description);
}

// Throws when the directory cannot be created; the catch block in setup() then undoes the
// start-up.
void ensure_share_directory(const fs::path& share) {
    if (!fs::exists(share)) fs::create_directories(share);
}

// One font file that FreeType cannot open fails the whole atlas, and ImGui then stops
// the program at its first frame; such files are passed over instead.
class FontProbe {
public:
    FontProbe() {
        if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    }
    ~FontProbe() {
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    // A copy would hold the same library handle, and the two destructors would release it twice.
    FontProbe(const FontProbe&) = delete;
    FontProbe& operator=(const FontProbe&) = delete;

    // Without FreeType nothing can be judged here; the atlas build then decides.
    bool readable(const fs::path& path) const {
        if (library_ == nullptr) return true;
        FT_Face face = nullptr;
        // Only the success of opening face 0 matters, so the face is closed again at once.
        if (FT_New_Face(library_, path.c_str(), 0, &face) != 0) {
            spdlog::warn("font file cannot be read as a font: {}", path.string());
            return false;
        }
        FT_Done_Face(face);
        return true;
    }

private:
    FT_Library library_ = nullptr;
};

// ImGui stops the program on a font size that is not a positive number.
float usable_font_size(float size) {
    // The finite test is needed besides the sign test because infinity is greater than zero. Sizes
    // such as 0, -3 or NaN all end up as the 13 that WindowSettings has by default.
    if (std::isfinite(size) && size > 0.0f) return size;
    const float fallback = WindowSettings{}.font_size;
    spdlog::warn("font size {} cannot be used; using {}", size, fallback);
    return fallback;
}

ImFont* add_font(ImFontAtlas& atlas, const fs::path& path, float size, const ImFontConfig* config = nullptr,
                 const ImWchar* ranges = nullptr) {
    ImFont* font = atlas.AddFontFromFileTTF(path.string().c_str(), size, config, ranges);
    if (font == nullptr) spdlog::error("Failed to load font {}", path.string());
    return font;
}

// Order matters throughout: the text font comes first and so becomes ImGui's default, the icons
// merge into it, and the heading fonts follow. Adding the bold font before the icon loop would
// merge the icons into a heading font instead.
void load_fonts(const WindowSettings& settings) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // Must be chosen before the atlas is built. It also makes the build use FreeType, the library
    // FontProbe judges the files with.
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    const float size = usable_font_size(settings.font_size);
    const FontProbe probe;

    const fs::path text_font = settings.share_path / settings.font;
    if (fs::is_regular_file(text_font)) {
        if (probe.readable(text_font)) add_font(atlas, text_font, size);
    } else {
        spdlog::warn("font file not found: {}", text_font.string());
    }
    // The icon fonts merge into the font added before them: without a text font
    // that is ImGui's own default font.
    if (atlas.Fonts.empty()) atlas.AddFontDefault();

    ImFontConfig icon_config;
    icon_config.MergeMode = true;
    icon_config.PixelSnapH = true;
    // Gives narrow icons a common minimum width, so that labels after them line up: with a size of
    // 13 it is about 14.3 pixels.
    icon_config.GlyphMinAdvanceX = size * 1.1f;
    icon_config.GlyphOffset.y = 2.0f;
    for (const char* name : kIconFiles) {
        const fs::path icon_font = settings.share_path / name;
        if (fs::is_regular_file(icon_font)) {
            if (probe.readable(icon_font)) add_font(atlas, icon_font, size * 1.1f, &icon_config, kIconRanges);
        } else {
            spdlog::warn("icon file not found: {}", icon_font.string());
        }
    }

    auto& headings = state().headings;
    const fs::path bold_font = settings.share_path / settings.font_bold;
    if (fs::is_regular_file(bold_font) && probe.readable(bold_font)) {
        // Indexed together with `headings`, so raising kHeadingLevels needs another factor here. A
        // size of 13 gives headings of 16.9, 15.6 and 14.3 pixels.
        constexpr std::array<float, 3> kHeadingScale = {1.3f, 1.2f, 1.1f};
        for (std::size_t i = 0; i < headings.size(); ++i) headings[i] = add_font(atlas, bold_font, size * kHeadingScale[i]);
    } else {
        // The branch is also reached for a file that exists but is unreadable; the probe has
        // already logged that case.
        if (!fs::is_regular_file(bold_font)) spdlog::warn("bold font path not found: {}", bold_font.string());
        for (auto& heading : headings) heading = atlas.AddFontDefault();
    }
}

// Copies the font pointers out of GuiState, so it has to run after load_fonts(). The reset first
// drops whatever callers changed through markdown_config() since an earlier setup.
void fill_markdown_config() {
    MarkdownConfig& config = state().markdown;
    config = MarkdownConfig{};
    config.link_callback = open_link;
    config.link_icon = icons::link;
    for (int i = 0; i < MarkdownConfig::kHeadingLevels; ++i) {
        config.headings[i] = MarkdownHeadingFormat{state().headings[static_cast<std::size_t>(i)], true};
    }
}

void set_window_icon(GLFWwindow* window) {
    // The matrix only wraps the embedded bytes without copying them. The cast is there because the
    // constructor takes a mutable pointer; imdecode just reads.
    const cv::Mat encoded(1, static_cast<int>(telmora_window_icon_png_size), CV_8UC1,
                          const_cast<unsigned char*>(telmora_window_icon_png));
    cv::Mat bgra = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    // A failure costs only the icon: the window stays usable. The conversion below needs exactly
    // four channels.
    if (bgra.empty() || bgra.channels() != 4) {
        spdlog::error("Built-in window icon cannot be decoded ({} channels)", bgra.channels());
        return;
    }
    cv::Mat rgba;
    // OpenCV decodes to blue-green-red order, while GLFW expects red first.
    cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
    GLFWimage image{rgba.cols, rgba.rows, rgba.data};
    // GLFW copies the pixels before returning, so `rgba` may go out of scope afterwards.
    glfwSetWindowIcon(window, 1, &image);
}

}  // namespace

WindowSettings window_settings(const std::string& app_type) {
    const bool client = app_type == "client";
    if (!client && app_type != "server") throw std::runtime_error(fmt::format("unknown app type: {}", app_type));
    const auto config = Config::config_struct();
    const DisplaySize& size = client ? config->client.imgui.display_size : config->server.imgui.display_size;
    WindowSettings settings;
    settings.width = size.width;
    settings.height = size.height;
    settings.title = client ? config->strings->explorer_title : config->strings->engine_title;
    // Separate names keep the two programs from overwriting each other's window layout in a common
    // share directory.
    settings.layout_file_name = client ? "explorer_imgui_cfg.ini" : "engine_imgui_cfg.ini";
    settings.share_path = config->share_path;
    settings.enable_viewports = config->imgui.enable_viewports;
    settings.enable_dark_mode = config->imgui.enable_dark_mode;
    settings.font = config->imgui.font;
    settings.font_bold = config->imgui.font_bold;
    settings.font_size = config->imgui.font_size;
    return settings;
}

GLFWwindow* setup(const std::string& app_type) {
    // The app type is checked before GLFW starts, so an unknown one leaves nothing to undo.
    return setup(window_settings(app_type));
}

// Failures are reported in two ways: a null result when GLFW or the window cannot start, and an
// exception when a step inside the try block throws, in both cases after undoing what was done. A
// window that is returned belongs to the caller, who hands it to teardown().
GLFWwindow* setup(const WindowSettings& settings) {
    state().gui_thread = std::this_thread::get_id();
    // Installed before glfwInit so that errors during initialisation are reported too.
    glfwSetErrorCallback(glfw_error_callback);
    if (glfwInit() == GLFW_FALSE) {
        spdlog::error("Failed to initialize glfw");
        return nullptr;
    }
    // Hints affect only windows created after them. Version 3.0 matches the GLSL "#version 130"
    // passed to the renderer back end below.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);

    GLFWwindow* window = glfwCreateWindow(settings.width, settings.height, settings.title.c_str(), nullptr, nullptr);
    if (window == nullptr) {
        spdlog::error("Failed to create window");
        glfwTerminate();
        return nullptr;
    }
    // The swap interval and the OpenGL back end both act on the current context, so this comes
    // before them.
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // No plotting context: the packaged ImGui comes without a plotting library.

    try {
        ensure_share_directory(settings.share_path);
        state().layout_file_path = (settings.share_path / settings.layout_file_name).string();
        ImGuiIO& io = ImGui::GetIO();
        // ImGui keeps the pointer and does not copy the text, so layout_file_path must not be
        // reassigned while this context lives.
        io.IniFilename = state().layout_file_path.c_str();

        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        imgui_compat::enable_docking(io);
        if (settings.enable_viewports) imgui_compat::enable_viewports(io);
        io.ConfigWindowsMoveFromTitleBarOnly = true;

        if (settings.enable_dark_mode) {
            ImGui::StyleColorsDark();
        } else {
            ImGui::StyleColorsLight();
        }
        // Comes after the colour scheme is chosen, because the scheme functions write every colour
        // and would replace this alpha value.
        if (settings.enable_viewports) {
            ImGuiStyle& style = ImGui::GetStyle();
            style.WindowRounding = 0.0f;
            style.Colors[ImGuiCol_WindowBg].w = 1.0f;
        }

        ImGui_ImplGlfw_InitForOpenGL(window, true);
        ImGui_ImplOpenGL3_Init("#version 130");

        // The atlas is built when the first frame is prepared, so fonts can still be added after
        // the back ends are initialised.
        load_fonts(settings);
    } catch (...) {
        // A failed share directory or font probe leaves nothing half set up behind.
        if (ImGui::GetIO().BackendRendererUserData != nullptr) ImGui_ImplOpenGL3_Shutdown();
        // The user data pointers show how far start-up got; shutting down a back end that never
        // started would trip an assertion.
        if (ImGui::GetIO().BackendPlatformUserData != nullptr) ImGui_ImplGlfw_Shutdown();
        // Without a file name, destroying the context writes no layout file.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        throw;
    }
    fill_markdown_config();
    set_window_icon(window);
    return window;
}

// Needs the window's OpenGL context to be current, since the renderer back end deletes its objects
// there. Both back ends go before the ImGui context because they keep their data in it.
void teardown(GLFWwindow* window) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    // The heading fonts went with the context.
    state().headings.fill(nullptr);
    // markdown_config() still hands out this object after teardown, so its copies of the pointers
    // are cleared as well.
    for (auto& heading : state().markdown.headings) heading.font = nullptr;
    glfwDestroyWindow(window);
    glfwTerminate();
}

void help_marker(std::string_view text, const char* label) {
    // The hover test below refers to the item drawn last, so nothing may be drawn between the two
    // lines. The "%s" keeps percent signs in a label literal.
    ImGui::TextDisabled("%s", label != nullptr ? label : "(?)");
    if (imgui_compat::is_item_hovered_short_delay()) gui::wrapped_tooltip(text);
}

char spinner() {
    static constexpr char kGlyphs[] = "|/-\\";
    // The step is the single-precision 0.05 so that whole steps of 50 ms frames land exactly.
    const auto step = static_cast<std::int64_t>(ImGui::GetTime() / static_cast<double>(0.05f));
    // At 0.12 s the step is 2 and shows '-'; at 0.21 s it is 4, which wraps round to '|'. A full
    // turn takes 200 ms.
    return kGlyphs[step % 4];
}

// With the cursor at 8, a column of 200, a text of 60, no scroll and a spacing of 8, x is 8 + 100
// - 30 - 8 = 70 and the cursor moves there. A text of 190 gives 5, which lies left of the cursor,
// so 8 is kept.
float center_cursor(std::string_view text) {
    const float cursor_x = ImGui::GetCursorPosX();
    const float text_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    const float x = cursor_x + ImGui::GetColumnWidth() * 0.5f - text_width * 0.5f - ImGui::GetScrollX() -
                    ImGui::GetStyle().ItemSpacing.x;
    if (x > cursor_x) {
        ImGui::SetCursorPosX(x);
        return x;
    }
    return cursor_x;
}

MarkdownConfig& markdown_config() { return state().markdown; }

// Installed as the link callback by fill_markdown_config(), so the markdown painter calls it when
// a link is clicked.
void open_link(const MarkdownLinkData& link) {
    if (link.is_image) return;
    const std::string url(link.url);
    if (!platform::open_url(url)) spdlog::warn("Link not opened (only http and https links are opened): {}", url);
}

std::thread::id gui_thread_id() { return state().gui_thread.load(); }

const std::string& layout_file_path() { return state().layout_file_path; }

// Level 1 is index 0. Levels out of range give null here, whereas the markdown painter clamps
// them.
ImFont* heading_font(int level) {
    if (level < 1 || level > MarkdownConfig::kHeadingLevels) return nullptr;
    return state().headings[static_cast<std::size_t>(level - 1)];
}

}  // namespace telmora::imgui_utils
