// The start-up screen shown while the first backend pass runs.

#include <imgui.h>

#include <fmt/format.h>

#include "client/backends/tel_backend.h"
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

// Acts only when the dialog goes from open to closed. While it is open the call just notes that,
// and with no dialog and nothing noted it changes nothing.
void Client::end_public_login_prompt_unless(bool dialog_open) {
    if (dialog_open || !public_login_prompt_open_) {
        public_login_prompt_open_ = public_login_prompt_open_ || dialog_open;
        return;
    }
    // Clearing the note first makes the steps below run once for each closing.
    public_login_prompt_open_ = false;
    // Cancelled or failed: the start-up goes on without the public backend.
    if (std::shared_ptr<BaseLogin> login = login_.get(); login && login->canceled) login_.reset();
    bool logged_in = false;
    {
        // An existing backend counts as a completed login; only without one is the login declined.
        // The lock is released before startup_ is called.
        std::lock_guard lock(tel_backend_mutex);
        logged_in = tel_backend != nullptr;
    }
    if (!logged_in) startup_->decline_login();
}

void Client::show_startup() {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
    centered_text(fmt::format("{} Starting up...", imgui_utils::spinner()));
    centered_text(startup_->status());
    const char* add_backend = config_->strings->backend_dialog.add_backend.c_str();
    if (startup_->take_login_request()) {
        login_prompt_shown_ = true;
        // The login object is replaced before the popup opens, so show_login meets a fresh one in
        // this same frame.
        login_.set(std::make_shared<AwsLogin>());
        ImGui::OpenPopup(add_backend);
    }
    const bool open = ImGui::BeginPopupModal(add_backend, nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    if (open) show_login();
    // Comes after BeginPopupModal, whose result tells whether the dialog is still there in this
    // frame.
    if (login_prompt_shown_) end_public_login_prompt_unless(open);
    if (login_prompt_shown_) {
        ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
        centered_text("Please login to the Telmora backend to verify data integrity of collections");
    }
}

}  // namespace telmora
