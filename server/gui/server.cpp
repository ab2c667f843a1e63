/*
 * Runs the engine's window as an immediate-mode interface: each pass of frame() polls input,
 * redraws everything from the current state and presents it. What is drawn follows from a few
 * members, chiefly the agreement, the validation errors, the login object and the central
 * controller, so a button only changes a member and a later test picks the new screen. The start
 * screen creates the controller directly or through a login, and from then on the catalogue
 * replaces it. An exception from the content is caught within the frame, logged and shown as a
 * popup, so the loop goes on.
 */
#include "server/gui/server.h"

#include <exception>
#include <stdexcept>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/cloud/aws_login.h"
#include "common/config.h"
#include "common/eula.h"
#include "common/gui/how_to_use_window.h"
#include "common/gui/imgui_compat.h"
#include "common/gui/imgui_stack_guard.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"
#include "common/gui/usage_info.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"
#include "server/central/tel_central.h"
#include "server/gui/about_window.h"
#include "server/gui/config_validation.h"
#include "server/gui/config_window.h"
#include "server/gui/eula_text.h"
#include "server/gui/quick_start_text.h"

namespace telmora {

namespace {

constexpr const char* kMainWindowName = "Telmora";
constexpr const char* kUnexpectedError = "Unexpected Error";
constexpr const char* kQueryInProgress = "Query in progress...";
const ImVec4 kClearColour(0.45f, 0.55f, 0.60f, 1.00f);

// The bordered region of the error and agreement texts: the available region less
// two text lines in width and four in height, one line in from the cursor.
void begin_text_region(const char* name) {
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const ImVec2 available = ImGui::GetContentRegionAvail();
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + line, ImGui::GetCursorPosY() + line));
    // The two lines taken off the width leave one line free on each side, and those off the height
    // leave room for what follows below. The caller has to call EndChild, whether or not the
    // region is visible.
    ImGui::BeginChild(name, ImVec2(available.x - 2.0f * line, available.y - 4.0f * line), true);
}

}  // namespace

Server::Server() : config_window_(std::make_unique<ConfigWindow>()) {
    logger_ = fetch_named_logger("Server");
    logger_->debug("Server::Server()");
    window_ = imgui_utils::setup("server");
    // Throwing here means the destructor does not run, so teardown is not called with a null
    // window.
    if (window_ == nullptr) throw std::runtime_error("imgui_utils::setup() failed");
    logger_->debug("Server::Server() complete");
    load_usage_info();
    // Reads the global configuration, which therefore has to exist before a Server is constructed.
    validate_config();
}

Server::~Server() {
    logger_->debug("Server::~Server()");
    imgui_utils::teardown(window_);
    window_ = nullptr;
    logger_->debug("Server::~Server() complete");
    // The members go now, the central controller among them: its query thread and
    // job are joined after the window is gone.
}

void Server::custom_main_loop() {
    while (frame()) {
    }
}

bool Server::frame() {
    // Tested before polling, so a close request that arrives during a pass still lets that pass
    // finish and ends the loop on the next one.
    if (glfwWindowShouldClose(window_)) return false;

    glfwPollEvents();
    // The two backends go first because ImGui::NewFrame uses the display size, time and input they
    // supply.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Set again on each pass, which keeps the main window filling the platform window after a
    // resize.
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin(kMainWindowName, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_MenuBar);
    // Created after Begin, so recovery goes back to the level of the open main window and leaves
    // it for the End below.
    ImGuiStackGuard guard;
    try {
        draw_content();
    } catch (const std::exception& e) {
        // Close whatever the drawer left open (tables, child regions, popups) first,
        // so that the main window ends cleanly and the frame goes on.
        guard.recover();
        logger_->error("Exception in custom_main_loop: {}", e.what());
        // Popup ids depend on the window and id stack in force. After recovery this is the main
        // window's own level, the same one at which show_unexpected_error looks for the popup.
        ImGui::OpenPopup(kUnexpectedError);
    }
    // Called on each pass, not just after an exception, because the popup has to be drawn for as
    // long as it is open.
    show_unexpected_error();
    // Needed whatever Begin returned; ImGui requires the pair even for a collapsed or clipped
    // window.
    ImGui::End();

    ImGui::Render();
    int width = 0;
    int height = 0;
    // The viewport is in pixels, which differ from window coordinates on scaled displays.
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(kClearColour.x * kClearColour.w, kClearColour.y * kClearColour.w, kClearColour.z * kClearColour.w,
                 kClearColour.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Platform windows of multi-viewports do not exist in this ImGui (see imgui_compat.h).
    glfwSwapBuffers(window_);

    store_display_size();
    return true;
}

void Server::draw_content() {
    // Comes first so that a flag toggled in the menu takes effect in the windows drawn on the same
    // pass.
    show_menu_bar();
    const auto strings = Config::config_struct()->strings;
    show_how_to_use(show_how_to_use_, usage_info_, *strings);
    show_about(show_about_, *strings);
    // The controller pointer is null until the start screen or the login has created one.
    config_window_->show(show_config_, central_.get());
    // A text of fewer than two characters counts as no configuration error.
    if (config_error.size() < 2) {
        // Created on the first pass without a configuration error and kept, so later passes ask
        // the same object.
        if (!eula_) eula_ = std::make_shared<Eula>();
        if (eula_->engine_accepted())
            show_main();
        else
            show_eula();
    } else {
        show_config_errors();
    }
}

void Server::show_menu_bar() {
    if (!ImGui::BeginMenuBar()) return;
    if (ImGui::BeginMenu("Tools")) {
        if (ImGui::MenuItem("View/Edit Configuration")) show_config_ = !show_config_;
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Help")) {
        if (ImGui::MenuItem("How to use")) show_how_to_use_ = !show_how_to_use_;
        if (ImGui::MenuItem("About")) show_about_ = !show_about_;
        ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
}

void Server::show_config_errors() {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetFontSize());
    const std::string text = fmt::format("# Config File Errors\n{}", config_error);
    begin_text_region("##config-errors");
    render_markdown(text, imgui_utils::markdown_config());
    ImGui::EndChild();
}

void Server::show_eula() {
    const auto config = Config::config_struct();
    const auto& strings = *config->strings;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetFontSize());
    // Moves the cursor for the text drawn next, so it has to stay directly before it.
    imgui_utils::center_cursor(strings.eula.eula_prompt);
    ImGui::TextUnformatted(strings.eula.eula_prompt.c_str());

    begin_text_region("EULA");
    render_markdown(engine_eula_text(), imgui_utils::markdown_config());
    ImGui::EndChild();

    const ImGuiStyle& style = ImGui::GetStyle();
    // Width of the button row: both labels, padding on the two sides of each button, and two item
    // spacings. Labels of 50 and 60 with padding 4 and spacing 8 give 50 + 60 + 16 + 16 = 142; in
    // a region of 800 the row starts 329 in.
    const float buttons = ImGui::CalcTextSize(strings.eula.accept.c_str()).x +
                          ImGui::CalcTextSize(strings.eula.decline.c_str()).x + 4.0f * style.FramePadding.x +
                          2.0f * style.ItemSpacing.x;
    const float offset = 0.5f * (ImGui::GetContentRegionAvail().x - buttons);
    // In a region narrower than the row the offset is negative, and the buttons stay at the left
    // edge instead of moving out of view.
    if (offset > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeightWithSpacing());
    // The choice of screen was already made for this pass; draw_content asks again on the next
    // one.
    if (ImGui::Button(strings.eula.accept.c_str())) eula_->set_engine_accepted(true);
    ImGui::SameLine();
    if (ImGui::Button(strings.eula.decline.c_str())) {
        eula_->set_engine_accepted(false);
        // Only sets the window's close flag; this pass is completed and the next frame() returns
        // false.
        glfwSetWindowShouldClose(window_, GLFW_TRUE);
    }
}

void Server::show_main() {
    if (central_) {
        // Read once per pass, so that the popup and the table below decide on the same value even
        // if the query ends meanwhile.
        const int query = central_->current_query();
        if (query != TelCentral::kIdle) ImGui::OpenPopup(kQueryInProgress);
        if (ImGui::BeginPopupModal(kQueryInProgress, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            if (query == TelCentral::kIdle)
                ImGui::CloseCurrentPopup();  // leaves no invisible modal blocking the table
            else
                ImGui::Text("%c query in progress...", imgui_utils::spinner());
            ImGui::EndPopup();
        }
        // The table is left out while a query runs. The idle test comes first, so BeginTable is
        // not called then and EndTable stays paired with a BeginTable that returned true.
        if (query == TelCentral::kIdle &&
            ImGui::BeginTable("main_table", 2,
                              ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable |
                                  ImGuiTableFlags_Borders)) {
            // Object names are short: the object's panel, with its three columns, takes most of the width.
            ImGui::TableSetupColumn("ODA Objects", ImGuiTableColumnFlags_WidthStretch, 1.0f);
            // Stretch weights share the width 1 to 5: of 1200 pixels, about 200 go to the names
            // and 1000 to the panel.
            ImGui::TableSetupColumn("Object Info", ImGuiTableColumnFlags_WidthStretch, 5.0f);
            ImGui::TableHeadersRow();
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            central_->show_object_table();
            ImGui::TableSetColumnIndex(1);
            central_->show_object_info();
            ImGui::EndTable();
        }
    } else if (validation_errors_.empty()) {
        show_start();
    } else {
        show_validate_config();
    }
}

void Server::show_start() {
    const auto config = Config::config_struct();
    const auto& strings = *config->strings;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Moves the cursor so that an item with this label is centred. With a region of 600, a label
    // of 100, padding 4 and spacing 8 the offset is 0.5 * (600 - 116) = 242; a label wider than
    // the region is not moved.
    auto centre_x = [&](const std::string& text) {
        const float offset = 0.5f * (ImGui::GetContentRegionAvail().x -
                                     (ImGui::CalcTextSize(text.c_str()).x + 2.0f * style.FramePadding.x +
                                      style.ItemSpacing.x));
        if (offset > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
    };
    centre_x(strings.lets_get_started);
    const float down = 0.5f * (ImGui::GetContentRegionAvail().y - ImGui::GetTextLineHeightWithSpacing());
    if (down > 0.0f) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + down);
    ImGui::TextUnformatted(strings.lets_get_started.c_str());

    centre_x(strings.buttons.ok);
    if (ImGui::Button(strings.buttons.ok.c_str())) {
        // With "require" the controller gets no authenticator and starts at once; other values go
        // through a login, and the controller is created when that succeeds.
        if (config->server.telmora_public.local == "require") {
            logger_->debug("Using only local resources. No login required");
            central_ = std::make_shared<TelCentral>(nullptr);
            central_->start();
        } else {
            logger_->debug("Using non-local resources. Create login object");
            // Only stores the login; the block below opens its popup on this same pass.
            begin_login(std::make_shared<AwsLogin>());
        }
    }

    if (login_object_) {
        ImGui::OpenPopup("Login");
        // EndPopup is called inside show_login_popup, so that function may run only when
        // BeginPopupModal returned true.
        if (ImGui::BeginPopupModal("Login", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) show_login_popup();
    }
}

void Server::begin_login(std::shared_ptr<BaseLogin> login) { login_object_ = std::move(login); }

// Takes the login one step further on each pass: cancelled, still without an authenticator, or
// waiting for the authenticator's result. Each step tests login_object_ again because the one
// before may have released it.
void Server::show_login_popup() {
    if (login_object_ && login_object_->canceled) {
        logger_->debug("Login canceled");
        login_object_.reset();
        ImGui::CloseCurrentPopup();
    }
    if (login_object_ && !login_object_->authenticator) login_object_->draw();
    // Not an else branch: an authenticator that is there once draw() returns is handled on the
    // same pass.
    if (login_object_ && login_object_->authenticator) {
        switch (login_object_->authenticator->get_login_state()) {
            case LoginState::logging_in:
                ImGui::Text("%c Logging in...", imgui_utils::spinner());
                break;
            case LoginState::logged_in: {
                logger_->debug("Login successful");
                auto anonymous = std::dynamic_pointer_cast<AnonAwsAuthenticator>(login_object_->authenticator);
                // The controller is built with this authenticator type only. The throw skips the
                // EndPopup below; frame() catches it and its guard closes the open popup.
                if (!anonymous)
                    throw std::runtime_error(
                        "DEVELOPER ERROR: login_object->authenticator is not AnonAwsAuthenticator");
                central_ = std::make_shared<TelCentral>(anonymous);
                central_->start();
                // With the login gone and central_ set, the next pass of show_main draws the
                // catalogue.
                login_object_.reset();
                ImGui::CloseCurrentPopup();
                break;
            }
            case LoginState::login_failed:
                gui::wrapped_text("Sorry, login failed. Please check your network connection and try again.");
                if (ImGui::Button("OK")) {
                    // Returns to the start screen, where OK creates a new login object for another
                    // try.
                    login_object_.reset();
                    ImGui::CloseCurrentPopup();
                }
                break;
            default:
                logger_->critical("Unknown login state");
                break;
        }
    }
    ImGui::EndPopup();
}

void Server::show_validate_config() {
    logger_->trace("Showing config errors in show_validate_config()");
    // A window of its own without a close button, since no open flag is passed; it stays while
    // validation_errors_ holds text and no controller exists.
    ImGui::Begin("ERRORS", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    gui::wrapped_text(validation_errors_);
    ImGui::End();
}

void Server::show_unexpected_error() {
    // When the popup is not open there is nothing to end: EndPopup belongs only to a call that
    // returned true.
    if (!ImGui::BeginPopupModal(kUnexpectedError, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    gui::wrapped_text(
        "An unexpected error was just experienced. You may need to close and re-open this application.");
    if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void Server::load_usage_info() { usage_info_ = split_usage_info(engine_quick_start_text(), *logger_); }

// Called from the constructor only, so later changes of the configuration do not alter
// validation_errors_.
void Server::validate_config() {
    validation_errors_ = validate_engine_config(*Config::config_struct(), config_error, *logger_);
}

// Uses its arguments alone. With 1280 x 720 stored, a framebuffer of 1920 x 1080 is returned,
// while 1280 x 720 and 0 x 0 give none.
std::optional<DisplaySize> Server::display_size_to_store(int width, int height, const DisplaySize& stored) {
    if (width < 1 || height < 1) return std::nullopt;
    if (width == stored.width && height == stored.height) return std::nullopt;
    return DisplaySize{width, height};
}

void Server::store_display_size() {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    // The comparison with the stored size keeps the per-frame call from updating the configuration
    // unless the size has changed.
    const auto size = display_size_to_store(width, height, Config::config_struct()->server.imgui.display_size);
    if (!size) return;
    Config::update([&](ConfigStruct& record) { record.server.imgui.display_size = *size; });
}

}  // namespace telmora
