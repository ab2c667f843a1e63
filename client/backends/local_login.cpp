/*
 * Draws the details form for adding a local data directory and turns its input into an
 * authenticator and a configuration node. Each frame, the drawing code edits one set of text
 * buffers shared by all instances, and a click on Next checks them in order: name, empty
 * directory, then the directory on disk. The first problem found goes into the shared error text,
 * which later frames show in red, and the input stays for correction. Only when all checks pass
 * are the authenticator and node set, the login run and the texts cleared.
 */
#include "client/backends/local_login.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <imgui.h>

#include "client/backends/local_authenticator.h"
#include "client/backends/local_credentials.h"
#include "common/config.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, so 33 two-byte UTF-8 letters make 66 and are refused.
constexpr std::size_t kMaxNameBytes = 64;

std::string lower_ascii(std::string text) {
    // The unsigned char parameter matters: std::tolower has undefined behaviour for negative
    // values other than EOF, which bytes above 127 become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// N is deduced from the array, so longer text is cut to N - 1 bytes plus the terminator: 127 bytes
// for the 128-byte error buffer.
template <std::size_t N>
void set_text(char (&buffer)[N], const std::string& text) {
    std::snprintf(buffer, N, "%s", text.c_str());
}

// Why the directory cannot serve as a data directory, or an empty text.
std::string check_directory(const std::string& directory) {
    std::error_code error;
    const fs::file_status status = fs::status(directory, error);
    // Tested before the error code, because a missing path can set that too and would then get the
    // general message.
    if (status.type() == fs::file_type::not_found) return "Directory doesn't exist";
    if (error) return "Cannot read directory: " + error.message();
    if (!fs::is_directory(status)) return "This isn't a directory";
    // Opening a listing shows whether the folder can be read, which its status alone does not
    // tell.
    fs::directory_iterator listing(directory, error);
    if (error) return "Cannot read directory: " + error.message();
    return {};
}

}  // namespace

std::string validate_local_backend_name(const std::string& name) {
    if (name.empty()) return "Name cannot be empty";
    if (name.size() > kMaxNameBytes) return "Name cannot be longer than 64 characters";
    const std::string lower = lower_ascii(name);
    if (lower.find("telmora") != std::string::npos) return "Name cannot contain 'telmora'";
    const auto config = Config::config_struct();
    for (const LocalBackendConfig& backend : config->server.local_backends) {
        if (lower_ascii(backend.name) == lower) return "Name already exists";
    }
    for (const HttpBackendConfig& backend : config->server.http_backends) {
        // HTTP backends are compared by host_port, so with "example:80" configured the local name
        // "Example:80" is refused.
        if (lower_ascii(backend.host_port) == lower) return "Name already exists";
    }
    return {};
}

LocalLogin::Values& LocalLogin::values() {
    static Values shared;
    return shared;
}

LocalLogin::LocalLogin() : logger_(get_child_logger("LocalLogin", "")) {}

LocalLogin::~LocalLogin() = default;

void LocalLogin::press_next() {
    Values& v = values();
    logger_->debug("Next. length input: {}", std::char_traits<char>::length(v.directory));
    const std::string name = v.name;
    const std::string directory = v.directory;
    if (const std::string problem = validate_local_backend_name(name); !problem.empty()) {
        set_text(v.error, problem);
        return;
    }
    if (directory.empty()) {
        set_text(v.error, "Must specify a directory");
        return;
    }
    if (const std::string problem = check_directory(directory); !problem.empty()) {
        set_text(v.error, problem);
        return;
    }

    auto local = std::make_shared<LocalAuthenticator>(name);
    authenticator = local;
    const LocalBackendConfig record(name, directory, v.check_data_hashes);
    config_node = YAML::convert<LocalBackendConfig>::encode(record);
    local->login(LocalCredentials(), config_node);
    // Reached only on success; the early returns above leave the typed texts in place.
    v.name[0] = v.directory[0] = v.error[0] = '\0';
}

void LocalLogin::press_cancel() {
    Values& v = values();
    canceled = true;
    v.name[0] = v.directory[0] = v.error[0] = '\0';
}

void LocalLogin::draw() {
    Values& v = values();
    ImGui::TextUnformatted("Step 2: Details");
    ImGui::Separator();
    ImGui::InputText("Name", v.name, sizeof v.name);

    imgui_utils::help_marker(
        "Data directory of the engine (a local backend's data_directory in the engine's configuration). "
        "Its 'public' folder holds the .tmc, .tmm and .tms files.");
    ImGui::SameLine();
    ImGui::InputText("Local Directory", v.directory, sizeof v.directory);
    ImGui::SameLine();
    if (ImGui::Button("Browse")) picker_.open();

    if (v.error[0] != '\0') gui::wrapped_text(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), v.error);

    picker_.display();
    // The choice is copied once and then cleared, otherwise it would overwrite later typing in the
    // field on every frame.
    if (picker_.has_selected()) {
        set_text(v.directory, picker_.selected().string());
        picker_.clear_selected();
    }

    ImGui::Checkbox("Check Data Hashes", &v.check_data_hashes);
    ImGui::SameLine();
    imgui_utils::help_marker(
        "If checked, each collection's details (.tmc) are checked against the hash the public backend "
        "holds for them, which needs a login and the collection's .uuid file. Tile indexes (.tmm, .iqm) "
        "and tiles (.tms, .iqs) are always checked against the hashes the collection itself holds.");

    ImGui::Separator();
    if (ImGui::Button("Next")) press_next();
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        press_cancel();
        ImGui::CloseCurrentPopup();
    }
}

}  // namespace telmora
