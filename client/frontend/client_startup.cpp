// The start-up screen shown while the first backend pass runs.

#include <imgui.h>

#include <fmt/format.h>

#include "client/frontend/client.h"
#include "common/cloud/aws_login.h"
#include "common/gui/imgui_utils.h"

namespace telmora {

namespace {

void centered_text(const std::string& text) {
    imgui_utils::center_cursor(text);
    ImGui::TextUnformatted(text.c_str());
}

}  // namespace

void Client::show_startup() {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
    centered_text(fmt::format("{} Starting up...", imgui_utils::spinner()));
    centered_text(startup_->status());
    const char* add_backend = config_->strings->backend_dialog.add_backend.c_str();
    if (startup_->take_login_request()) {
        login_prompt_shown_ = true;
        login_.set(std::make_shared<AwsLogin>());
        ImGui::OpenPopup(add_backend);
    }
    if (ImGui::BeginPopupModal(add_backend, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) show_login();
    if (login_prompt_shown_) {
        ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
        centered_text("Please login to the Telmora backend to verify data integrity of collections");
    }
}

}  // namespace telmora
