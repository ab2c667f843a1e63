/*
 * Exercises the ImGui helpers in three settings: widgets in a headless context with time and mouse
 * supplied by hand, link opening with a fake xdg-open first on PATH, and real GLFW windows on an X
 * server. The window tests are skipped when DISPLAY is unset. A successful setup is followed by
 * rendering or state checks and then by teardown, after which GLFW is terminated and the next
 * setup can start afresh. Environment variables, GLFW and the Config singleton are shared by the
 * whole process, so tests that change them put them back or release them.
 */
#include "common/gui/imgui_utils.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/config.h"
#include "common/platform.h"
#include "common/gui/icons.h"
#include "tests/support/child_processes.h"
#include "tests/support/file_contents.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// ---- widgets in a headless context -------------------------------------------------

TEST(Spinner, ChangesEvery50Milliseconds) {
    // The character depends on ImGui time alone: one step per 0.05 s, modulo 4, so 5 steps give
    // index 1, the slash. As a float, 0.05 is slightly above 0.05, so the summed time lands just
    // past each boundary, and over 200 steps the excess stays far below one step.
    test::HeadlessImGui imgui;
    const char expected[] = {'|', '/', '-', '\\'};
    imgui.new_frame(0.0f);  // the first frame may have no time step: ImGui time 0
    EXPECT_EQ(imgui_utils::spinner(), '|');
    imgui.end_frame();
    for (int step = 1; step <= 200; ++step) {
        imgui.new_frame(0.05f);
        ASSERT_EQ(imgui_utils::spinner(), expected[step % 4]) << "after " << step << " steps of 50 ms";
        imgui.end_frame();
    }
}

TEST(Spinner, HoldsBetweenSteps) {
    test::HeadlessImGui imgui;
    imgui.new_frame(0.0f);
    imgui.end_frame();
    // 0.049 s is still inside the first step; the 0.002 s added below make 0.051 s, which is in
    // the second.
    imgui.new_frame(0.049f);
    EXPECT_EQ(imgui_utils::spinner(), '|');
    imgui.end_frame();
    imgui.new_frame(0.002f);
    EXPECT_EQ(imgui_utils::spinner(), '/');
    imgui.end_frame();
}

// The built-in font is 7 px per character; a 400 px window has 8 px padding on each side.
struct CenterCase {
    const char* name;
    std::string text;
    int columns;
    std::optional<float> expected_x;  // none: the cursor stays where it was
};

class CenterCursor : public testing::TestWithParam<CenterCase> {};

TEST_P(CenterCursor, CentresTextInColumn) {
    const CenterCase& c = GetParam();
    test::HeadlessImGui imgui;
    imgui.new_frame(1.0f / 60.0f);
    imgui.begin_window("w", ImVec2(400.0f, 300.0f));
    if (c.columns > 1) ImGui::Columns(c.columns, nullptr, false);
    const float before = ImGui::GetCursorPosX();
    // The helper both moves the cursor and returns its new x, so the result is checked against the
    // expected value and against ImGui's own cursor.
    const float x = imgui_utils::center_cursor(c.text);
    if (c.expected_x) {
        EXPECT_FLOAT_EQ(x, *c.expected_x);
    } else {
        EXPECT_FLOAT_EQ(x, before);
    }
    EXPECT_FLOAT_EQ(ImGui::GetCursorPosX(), x);
    // Going back to one column ends the column set before the window is closed.
    if (c.columns > 1) ImGui::Columns(1);
    ImGui::End();
    imgui.end_frame();
}

// The 80 characters of the last case are 560 px wide against 384 px of content. Centring them
// would give 8 + 192 - 280 - 8 = -88, left of the window, so the cursor must stay put.
INSTANTIATE_TEST_SUITE_P(
    Cases, CenterCursor,
    testing::Values(
        // 8 + 384/2 - 28/2 - 8
        CenterCase{"ShortText", "abcd", 1, 178.0f},
        CenterCase{"EmptyText", "", 1, 192.0f},
        // the first of two columns is 198 px wide: 8 + 198/2 - 14/2 - 8
        CenterCase{"FirstOfTwoColumns", "ab", 2, 92.0f},
        CenterCase{"WiderThanColumn", std::string(80, 'x'), 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HelpMarker, TooltipAfterShortHover) {
    test::HeadlessImGui imgui;
    // ImGui gives the first tooltip of a frame this fixed window name. The window stays registered
    // after it is hidden, so finding it is not enough; Active tells whether the current frame drew
    // it.
    auto tooltip_shown = [] {
        ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip != nullptr && tooltip->Active;
    };
    // Runs one frame and returns the tooltip state and the marker's size. The size is read
    // straight after help_marker, because ImGui reports the rectangle of the last item submitted.
    auto frame = [&](float dt, ImVec2 mouse, const char* label) {
        ImGui::GetIO().MousePos = mouse;
        imgui.new_frame(dt);
        imgui.begin_window("w", ImVec2(400.0f, 300.0f));
        imgui_utils::help_marker("Explains the setting", label);
        const ImVec2 size = ImGui::GetItemRectSize();
        ImGui::End();
        const bool shown = tooltip_shown();
        imgui.end_frame();
        return std::make_pair(shown, size);
    };
    // Lies on the marker for both labels, since the marker is the first item in the window's top
    // left corner.
    const ImVec2 on_marker(10.0f, 10.0f);
    const ImVec2 away(300.0f, 250.0f);

    auto [shown, size] = frame(0.02f, away, nullptr);
    EXPECT_FALSE(shown);
    EXPECT_FLOAT_EQ(size.x, ImGui::CalcTextSize("(?)").x);
    std::tie(shown, size) = frame(0.02f, on_marker, nullptr);
    EXPECT_FALSE(shown) << "no tooltip at the first hovered frame";
    // The hover delay runs on ImGui's frame time, so ten frames of 0.02 s stand for 0.2 s without
    // any real waiting.
    for (int i = 0; i < 10; ++i) std::tie(shown, size) = frame(0.02f, on_marker, nullptr);
    EXPECT_TRUE(shown) << "tooltip after 0.2 s of hovering";
    std::tie(shown, size) = frame(0.02f, away, nullptr);
    EXPECT_FALSE(shown);

    // The mouse is away while the width is measured, so the labelled marker has to earn its
    // tooltip with a new hover. The width shows that a label replaces the default (?) text.
    std::tie(shown, size) = frame(0.02f, away, "Label");
    EXPECT_FLOAT_EQ(size.x, ImGui::CalcTextSize("Label").x);
    for (int i = 0; i < 10; ++i) std::tie(shown, size) = frame(0.02f, on_marker, "Label");
    EXPECT_TRUE(shown);
}

// A stand-in xdg-open first on PATH: records its arguments, then waits (bounded)
// for the test's go-ahead the way xdg-open waits for a browser it starts.
class LinkOpening : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        const fs::path script = temp_ / "xdg-open";
        // The script writes the argument count and then each argument on its own line. It polls
        // for the go file every 0.05 s for at most 200 rounds, about 10 s, so it ends even if no
        // go-ahead comes, and it touches done either way.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$#\" \"$@\" > \"" << (temp_ / "args").string() << "\"\n"
                                 "i=0\n"
                                 "while [ ! -f \"" << (temp_ / "go").string() << "\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                 "touch \"" << (temp_ / "done").string() << "\"\n";
        // A PATH search runs only files with execute permission.
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        setenv("PATH", (temp_.path().string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        // Releases a helper that is still polling when a test ends before writing the go file
        // itself.
        std::ofstream(temp_ / "go") << "";
        setenv("PATH", old_path_.c_str(), 1);
    }
    // Waits (bounded) for the stand-in to write `name`.
    ::testing::AssertionResult appears(const char* name) {
        return test::wait_until([&] { return fs::exists(temp_ / name); });
    }
    std::string recorded_arguments() { return test::read_file_text(temp_ / "args"); }

    test::TempDir temp_;
    std::string old_path_;
};

TEST_F(LinkOpening, WebLinkIsHandedOverAsOneArgumentWithoutWaiting) {
    // Holds a space, a semicolon, a command substitution and an ampersand. If a shell interpreted
    // it, the argument count or text would change, or a file named x would appear in the working
    // directory.
    const std::string url = "https://example.org/a b;$(touch x)?q=1&r=2";
    imgui_utils::open_link(MarkdownLinkData{"text", url, false, nullptr});
    // The call came back while the helper still waits for its browser.
    EXPECT_FALSE(fs::exists(temp_ / "done"));
    ASSERT_TRUE(appears("args"));
    std::ofstream(temp_ / "go") << "";
    // The args file exists as soon as the shell opens it, perhaps before it is filled. Waiting for
    // done first means the script has finished writing by the time the arguments are read.
    EXPECT_TRUE(appears("done"));
    EXPECT_EQ(recorded_arguments(), "1\n" + url + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST_F(LinkOpening, ImagesAndOtherSchemesAreNotOpened) {
    // A link is opened by starting the helper within the call, so a refused link leaves
    // no new child process behind when the call returns.
    const std::set<pid_t> before = test::child_processes();
    // The address uses https like the link opened in the test above, so only the image flag can be
    // the reason for refusing it.
    imgui_utils::open_link(MarkdownLinkData{"picture", "https://example.org/p.png", true, nullptr});
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-https://x", "ftp://example.org"}) {
        EXPECT_FALSE(platform::open_url(url)) << url;
        imgui_utils::open_link(MarkdownLinkData{"text", url, false, nullptr});
    }
    // Comparing with the set taken at the start keeps helpers left over from earlier tests from
    // counting as new ones.
    for (const pid_t child : test::child_processes()) EXPECT_EQ(before.count(child), 1u) << "helper started as " << child;
    EXPECT_FALSE(fs::exists(temp_ / "args"));
}

// ---- the window under an X server -----------------------------------------------------

const fs::path kIconFonts = TELMORA_ICON_FONTS;
// The text fonts come from this system folder, while the icon fonts come from the path compiled in
// as TELMORA_ICON_FONTS.
const fs::path kSystemFonts = "/usr/share/fonts/truetype/croscore";

// A share directory holding the five font files the configuration writes.
void install_fonts(const fs::path& share) {
    fs::create_directories(share);
    // copy_file without options fails when the target exists, so a share folder can be filled only
    // once.
    for (const char* name : {"Cousine-Regular.ttf", "Cousine-Bold.ttf"}) fs::copy_file(kSystemFonts / name, share / name);
    for (const char* name : {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"})
        fs::copy_file(kIconFonts / name, share / name);
}

// Baseline settings that tests adjust field by field. The font names are relative, so setup looks
// for them in the share folder.
imgui_utils::WindowSettings settings_in(const fs::path& share, const std::string& layout) {
    imgui_utils::WindowSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.title = "Telmora test window";
    settings.layout_file_name = layout;
    settings.share_path = share;
    settings.font = "Cousine-Regular.ttf";
    settings.font_bold = "Cousine-Bold.ttf";
    settings.font_size = 15.0f;
    return settings;
}

// Draws one frame with every font, icons and a markdown text.
void render_frame(GLFWwindow* window) {
    glfwPollEvents();
    // The backends start their frames before ImGui::NewFrame, because they supply the display
    // size, time step and input it works with.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f));
    ImGui::SetNextWindowSize(ImVec2(600.0f, 440.0f));
    ImGui::Begin("Fonts");
    ImGui::Text("%s Available  %s Missing  %s %s %s", icons::check, icons::xmark, icons::trophy, icons::cloud,
                icons::dev);
    ImGui::Text("%c Logging in...", imgui_utils::spinner());
    imgui_utils::help_marker("Help text");
    for (int level = 1; level <= 3; ++level) {
        // Levels run from 1 to 3, and each push is undone within the same pass so that the font
        // stack is balanced when the window ends.
        ImGui::PushFont(imgui_utils::heading_font(level));
        ImGui::Text("Heading %d", level);
        ImGui::PopFont();
    }
    render_markdown(
        "# Licence\n## Terms\n### Small print\nA paragraph with *emphasis*, **strong** words and a "
        "[link](https://example.org) that wraps when the window is narrow enough.\n\n* first\n  * nested\n",
        imgui_utils::markdown_config());
    ImGui::End();
    ImGui::Render();
    int width = 0;
    int height = 0;
    // The GL viewport is measured in framebuffer pixels, which can differ from the window size on
    // a scaled display.
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

// Xvfb resets itself whenever its last client leaves, and a window opened during the
// reset fails. One X connection held for the whole test program keeps it up.
class DisplayKeeper : public testing::Environment {
public:
    void SetUp() override {
        // Without a display or the X library there is no server to keep up. The pointer then stays
        // null, and TearDown has nothing to close.
        if (std::getenv("DISPLAY") == nullptr || !xlib_.loaded()) return;
        using OpenDisplay = void* (*)(const char*);
        // A null name makes XOpenDisplay connect to the server named by DISPLAY, the one the
        // windows use.
        if (auto open = reinterpret_cast<OpenDisplay>(xlib_.symbol("XOpenDisplay"))) display_ = open(nullptr);
    }
    void TearDown() override {
        using CloseDisplay = int (*)(void*);
        auto close = reinterpret_cast<CloseDisplay>(xlib_.symbol("XCloseDisplay"));
        if (display_ != nullptr && close != nullptr) close(display_);
        display_ = nullptr;
    }

private:
    // The library is loaded at run time and its functions are looked up by name, so the display
    // can be held as a plain void pointer without X11 headers.
    platform::DynamicLibrary xlib_{"libX11.so.6"};
    void* display_ = nullptr;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kDisplayKeeper = testing::AddGlobalTestEnvironment(new DisplayKeeper);

// GLFW offers no direct query for this, so the function makes a cheap call that needs an
// initialised library and looks at the error it leaves. glfwGetError may be called at any time and
// also clears that error.
bool glfw_initialised() {
    glfwGetPrimaryMonitor();
    return glfwGetError(nullptr) != GLFW_NOT_INITIALIZED;
}

class GuiWindow : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // Skipping in SetUp keeps the test body from running, so the bodies can rely on DISPLAY
        // being set.
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    }
    test::TempDir temp_;
};

TEST_F(GuiWindow, OpensRendersAndWritesLayout) {
    const fs::path share = temp_ / "share" / "nested";  // created by setup with its parents
    fs::create_directories(temp_ / "fonts");
    install_fonts(temp_ / "fonts");
    imgui_utils::WindowSettings settings = settings_in(share, "engine_imgui_cfg.ini");
    // Absolute font paths are used as they are.
    settings.font = (temp_ / "fonts" / "Cousine-Regular.ttf").string();
    settings.font_bold = (temp_ / "fonts" / "Cousine-Bold.ttf").string();
    for (const char* name : {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"}) {
        fs::create_directories(share);
        fs::copy_file(temp_ / "fonts" / name, share / name);
    }

    test::ScopedLogCapture log("");
    GLFWwindow* window = imgui_utils::setup(settings);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(log.text(), "") << "every font found, the window icon decoded";
    EXPECT_EQ(imgui_utils::gui_thread_id(), std::this_thread::get_id());
    EXPECT_EQ(imgui_utils::layout_file_path(), (share / "engine_imgui_cfg.ini").string());
    // ImGui keeps only the pointer to this name, so the string behind layout_file_path has to live
    // as long as the context uses it.
    EXPECT_STREQ(ImGui::GetIO().IniFilename, imgui_utils::layout_file_path().c_str());
    EXPECT_TRUE(ImGui::GetIO().ConfigWindowsMoveFromTitleBarOnly);
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);

    // Text font, then three headings; the icons are merged into the text font.
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas.Fonts.Size, 4);
    const MarkdownConfig& markdown = imgui_utils::markdown_config();
    for (int level = 1; level <= 3; ++level) {
        // Levels count from 1 but the headings array from 0, hence the shift by one.
        EXPECT_EQ(markdown.headings[level - 1].font, imgui_utils::heading_font(level));
        EXPECT_TRUE(markdown.headings[level - 1].separator);
    }
    EXPECT_STREQ(markdown.link_icon, "\xef\x83\x81");
    EXPECT_EQ(markdown.link_callback, &imgui_utils::open_link);

    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);

    for (int i = 0; i < 3; ++i) render_frame(window);
    // Sizes are known once the first frame has built the atlas.
    EXPECT_FLOAT_EQ(atlas.Fonts[0]->FontSize, 15.0f);
    // Headings are multiples of the text size: 15 px gives 19.5, 18 and 16.5 px for levels 1 to 3.
    EXPECT_FLOAT_EQ(imgui_utils::heading_font(1)->FontSize, 15.0f * 1.3f);
    EXPECT_FLOAT_EQ(imgui_utils::heading_font(2)->FontSize, 15.0f * 1.2f);
    EXPECT_FLOAT_EQ(imgui_utils::heading_font(3)->FontSize, 15.0f * 1.1f);
    // Solid, regular and brand glyphs were rasterised into the text font.
    ImFont* text = atlas.Fonts[0];
    // The lookup without fallback returns null for a missing glyph. FindGlyph would hand back a
    // substitute and hide the gap.
    for (ImWchar glyph : {ImWchar(0xF00C), ImWchar(0xF0C1), ImWchar(0xF6CC), ImWchar(0xF091)})
        EXPECT_NE(text->FindGlyphNoFallback(glyph), nullptr) << std::hex << glyph;
    EXPECT_NE(text->FindGlyphNoFallback('A'), nullptr);

    imgui_utils::teardown(window);
    // The test never asks for a save, so the layout has to be on disk once teardown returns.
    EXPECT_TRUE(fs::is_regular_file(share / "engine_imgui_cfg.ini"));
    EXPECT_FALSE(glfw_initialised());
    EXPECT_EQ(imgui_utils::heading_font(1), nullptr);
}

TEST_F(GuiWindow, MissingFontsFallBackToTheBuiltInFont) {
    const fs::path share = temp_ / "share";
    imgui_utils::WindowSettings settings = settings_in(share, "explorer_imgui_cfg.ini");
    settings.enable_dark_mode = false;
    test::ScopedLogCapture log("");

    GLFWwindow* window = imgui_utils::setup(settings);
    ASSERT_NE(window, nullptr);
    // Each missing file is named by its full path, which shows that relative names were resolved
    // against the share folder. None of them is fatal: setup still returns a window.
    EXPECT_THAT(log.text(), HasSubstr("font file not found: " + (share / "Cousine-Regular.ttf").string()));
    EXPECT_THAT(log.text(), HasSubstr("icon file not found: " + (share / "fa-solid-900.ttf").string()));
    EXPECT_THAT(log.text(), HasSubstr("icon file not found: " + (share / "fa-brands-400.ttf").string()));
    EXPECT_THAT(log.text(), HasSubstr("bold font path not found: " + (share / "Cousine-Bold.ttf").string()));
    // Built-in font as the text font, and again for each heading.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 4);
    EXPECT_NE(imgui_utils::heading_font(1), nullptr);
    // A heading must have a font of its own even when the built-in one is used, not the text font
    // again.
    EXPECT_NE(imgui_utils::heading_font(1), ImGui::GetIO().Fonts->Fonts[0]);

    // The light style, with its window rounding and background alpha kept (no viewports).
    ImGuiStyle light;
    // Fills a separate style object, so the expected colours are obtained without touching the
    // active style.
    ImGui::StyleColorsLight(&light);
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, light.Colors[ImGuiCol_WindowBg].x);
    EXPECT_EQ(ImGui::GetStyle().WindowRounding, ImGuiStyle().WindowRounding);

    render_frame(window);
    imgui_utils::teardown(window);
    EXPECT_TRUE(fs::is_regular_file(share / "explorer_imgui_cfg.ini"));
}

// Files that are no fonts and a size that is no size would make ImGui stop the
// program at the first frame; they are passed over with warnings instead.
TEST_F(GuiWindow, UnusableFontsAndSizeArePassedOver) {
    const fs::path share = temp_ / "share";
    install_fonts(share);
    for (const char* name : {"Cousine-Regular.ttf", "Cousine-Bold.ttf", "fa-regular-400.ttf"}) {
        // Overwrites three of the five fonts just installed. The solid and brand icon files stay
        // readable, which the glyph check below depends on.
        std::ofstream(share / name, std::ios::trunc) << "not a font";
    }
    // NaN compares false with every number, so a plain test for size <= 0 would catch the first
    // two values but let it through.
    for (const float size : {0.0f, -4.0f, std::nanf("")}) {
        SCOPED_TRACE(size);
        imgui_utils::WindowSettings settings = settings_in(share, "engine_imgui_cfg.ini");
        settings.font_size = size;
        test::ScopedLogCapture log("");
        // Every pass is a full setup and teardown in the same process, so state left from one
        // round would show up in the next.
        GLFWwindow* window = imgui_utils::setup(settings);
        ASSERT_NE(window, nullptr);
        EXPECT_THAT(log.text(), HasSubstr("cannot be used; using 13"));
        EXPECT_THAT(log.text(), HasSubstr("font file cannot be read as a font: " + (share / "Cousine-Regular.ttf").string()));
        EXPECT_THAT(log.text(), HasSubstr("font file cannot be read as a font: " + (share / "Cousine-Bold.ttf").string()));
        EXPECT_THAT(log.text(), HasSubstr("font file cannot be read as a font: " + (share / "fa-regular-400.ttf").string()));
        render_frame(window);
        // The built-in font stands in, and the readable icon files are still merged into it.
        ImFont* text = ImGui::GetIO().Fonts->Fonts[0];
        EXPECT_NE(text->FindGlyphNoFallback(0xF0C1), nullptr);
        EXPECT_NE(imgui_utils::heading_font(1), nullptr);
        imgui_utils::teardown(window);
    }
}

TEST_F(GuiWindow, ViewportSettingSquaresTheStyle) {
    imgui_utils::WindowSettings settings = settings_in(temp_ / "share", "engine_imgui_cfg.ini");
    settings.enable_viewports = true;
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    // Without this the opacity check below would prove nothing: a background that was already
    // opaque would pass with no change by setup.
    ASSERT_LT(dark.Colors[ImGuiCol_WindowBg].w, 1.0f);

    GLFWwindow* window = imgui_utils::setup(settings);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(ImGui::GetStyle().WindowRounding, 0.0f);
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w, 1.0f);
    // Only the alpha is raised to 1; the red component still has to match the dark style.
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, dark.Colors[ImGuiCol_WindowBg].x);
    imgui_utils::teardown(window);
}

TEST_F(GuiWindow, FailedWindowTerminatesGlfw) {
    imgui_utils::WindowSettings settings = settings_in(temp_ / "share", "engine_imgui_cfg.ini");
    settings.width = 0;  // GLFW refuses a window without width
    test::ScopedLogCapture log("");
    // Window creation fails after GLFW has been initialised. The caller gets null and so has
    // nothing to pass to teardown, which means setup itself must terminate GLFW.
    EXPECT_EQ(imgui_utils::setup(settings), nullptr);
    EXPECT_THAT(log.text(), HasSubstr("Failed to create window"));
    EXPECT_FALSE(glfw_initialised());
}

TEST_F(GuiWindow, NoDisplayMeansNoWindow) {
    // Copied into a string because the pointer from getenv may no longer be valid after unsetenv.
    // The fixture has already skipped the test if the variable was unset.
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    test::ScopedLogCapture log("");
    GLFWwindow* window = imgui_utils::setup(settings_in(temp_ / "share", "engine_imgui_cfg.ini"));
    // Put back before the checks, so that later window tests find the server whatever the outcome
    // here.
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(window, nullptr);
    EXPECT_THAT(log.text(), HasSubstr("Failed to initialize glfw"));
}

TEST_F(GuiWindow, ShareDirectoryBlockedByAFile) {
    const fs::path blocked = temp_ / "file";
    { std::ofstream(blocked) << "x"; }
    // A regular file stands where a parent folder is needed, so the share directory cannot be
    // created. This is reported as an exception rather than a null window, and GLFW must not be
    // left initialised.
    EXPECT_THROW(imgui_utils::setup(settings_in(blocked / "share", "engine_imgui_cfg.ini")), fs::filesystem_error);
    EXPECT_FALSE(glfw_initialised());
}

// The configuration decides size, title and layout file; it also lays the five fonts
// into the share directory.
class ConfiguredWindow : public GuiWindow {
protected:
    void SetUp() override {
        GuiWindow::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to check for
        // it before creating the Config instance.
        if (IsSkipped()) return;
        setenv("TELMORA_SHARE", temp_.path().c_str(), 1);
        Config::create_instance();
        // The two sections get different sizes, so a window built from the wrong one is caught by
        // its width and height.
        Config::update([](ConfigStruct& config) {
            config.server.imgui.display_size = {700, 500};
            config.client.imgui.display_size = {650, 450};
        });
    }
    void TearDown() override {
        Config::release_instance();
        unsetenv("TELMORA_SHARE");
    }
};

TEST_F(ConfiguredWindow, OpensInEachMode) {
    struct Mode {
        const char* app_type;
        int width;
        int height;
        const char* layout;
        const char* title;
    };
    // Both modes run in one test, one after the other, against the same Config. The server mode
    // must take the server section and the engine layout file, the client mode the client section
    // and the explorer file.
    for (const Mode& mode : {Mode{"server", 700, 500, "engine_imgui_cfg.ini", "Telmora Engine"},
                             Mode{"client", 650, 450, "explorer_imgui_cfg.ini", "Telmora Explorer"}}) {
        SCOPED_TRACE(mode.app_type);
        EXPECT_EQ(imgui_utils::window_settings(mode.app_type).title, mode.title);
        GLFWwindow* window = imgui_utils::setup(mode.app_type);
        ASSERT_NE(window, nullptr);
        int width = 0;
        int height = 0;
        glfwGetWindowSize(window, &width, &height);
        EXPECT_EQ(width, mode.width);
        EXPECT_EQ(height, mode.height);
        EXPECT_EQ(imgui_utils::layout_file_path(), (temp_ / mode.layout).string());
        for (int i = 0; i < 3; ++i) render_frame(window);
        ImFont* text = ImGui::GetIO().Fonts->Fonts[0];
        // The test sets no font size, so 13 px comes from the configuration; the first heading is
        // then 16.9 px.
        EXPECT_FLOAT_EQ(text->FontSize, 13.0f);
        EXPECT_NE(text->FindGlyphNoFallback(0xF0C1), nullptr) << "icons merged into the text font";
        EXPECT_FLOAT_EQ(imgui_utils::heading_font(1)->FontSize, 13.0f * 1.3f);
        imgui_utils::teardown(window);
        EXPECT_TRUE(fs::is_regular_file(temp_ / mode.layout));
    }
}

TEST_F(ConfiguredWindow, UnknownAppTypeIsRefused) {
    // The match is exact: a capital letter, an empty string and a word taken from the engine's
    // layout file name are all refused, and the message repeats the text as given.
    for (const char* app_type : {"Server", "", "engine"}) {
        try {
            imgui_utils::setup(app_type);
            ADD_FAILURE() << "no error for " << app_type;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown app type: ") + app_type);
        }
        // The refusal must leave GLFW uninitialised, because no window exists through which it
        // could be shut down later.
        EXPECT_FALSE(glfw_initialised());
    }
}

}  // namespace
}  // namespace telmora
