/*
 * Draws the login step with ImGui and starts an anonymous login when Next is pressed. The widgets
 * write straight into one shared Values object, so a choice made in one frame is still there in
 * the next, and press_next reads the backend name and the log switch from it. Both button handlers
 * are separate from draw and make no ImGui calls of their own.
 */
#include "common/cloud/aws_login.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include "common/cloud/alpha_sink.h"
#include "common/gui/imgui_utils.h"

namespace telmora {

AwsLogin::Values& AwsLogin::values() {
    static Values shared;
    return shared;
}

// spdlog::get returns null when no logger of that name is registered, hence the check before
// logging.
AwsLogin::AwsLogin() : logger_(spdlog::get("AwsLogin")) {}

void AwsLogin::press_next() {
    if (logger_) logger_->debug("Next");
    const AnonAwsCredentials credentials("anonymous");
    auto& v = values();
    // The local pointer keeps the concrete type that the sink and login calls below take.
    auto anonymous = std::make_shared<AnonAwsAuthenticator>(std::string(v.backend_name));
    authenticator = anonymous;
    // Attached before login starts, so the sink is already in place while login runs.
    if (v.alpha_logs) attach_alpha_sink(anonymous);
    anonymous->login(credentials, YAML::Node());
}

void AwsLogin::press_cancel() {
    canceled = true;
}

void AwsLogin::draw() {
    auto& v = values();
    ImGui::TextUnformatted("Step 2: Details");
    ImGui::Separator();

    ImGui::BeginDisabled();
    ImGui::InputText("Name", v.backend_name, sizeof v.backend_name, ImGuiInputTextFlags_ReadOnly);
    ImGui::EndDisabled();

    ImGui::TextUnformatted("Select Login Method");
    if (ImGui::BeginCombo("##login_method", "Anonymous")) {
        const bool selected = v.login_method == 0;
        if (ImGui::Selectable("Anonymous", selected)) v.login_method = 0;
        if (selected) ImGui::SetItemDefaultFocus();
        // IsItemHovered refers to the last submitted item, so this must stay right behind the
        // Selectable.
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("No credentials required, but limited functionality");
        ImGui::EndCombo();
    }

    ImGui::Checkbox("Enable alpha logs", &v.alpha_logs);
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Sends error and critical logs to the server for maintainers. Required for alpha testing.");

    ImGui::BeginDisabled();
    ImGui::Checkbox("Check Data Hashes", &v.check_data_hashes);
    ImGui::EndDisabled();
    ImGui::SameLine();
    imgui_utils::help_marker(
        "If checked, this application will validate the hashes of all data/files before using them. "
        "This includes the .tmc, .tmm, .iqm, .tms and .iqs files.");

    if (ImGui::Button("Next")) press_next();
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        press_cancel();
        // Must run while the popup is being drawn, which is why press_cancel leaves it to draw.
        ImGui::CloseCurrentPopup();
    }
}

}  // namespace telmora
