/*
 * Draws one wizard step and turns its form into a backend record. draw() edits one static set of
 * values, so typed text lasts from frame to frame and across HttpLogin objects. Next checks host,
 * port and time-out in that order and stops at the first that fails, whose message shows from the
 * next frame on. When all pass, it encodes the record, logs in with it and clears the form.
 */
#include "client/backends/http_login.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <imgui.h>

#include "client/backends/http_authenticator.h"
#include "client/backends/http_credentials.h"
#include "common/backend_url.h"
#include "common/config_struct.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"

namespace telmora {

namespace {

// The array reference carries the buffer's size, so a longer text is cut to N - 1 characters and
// still ends in a zero.
template <std::size_t N>
void set_text(char (&buffer)[N], const char* text) {
    std::snprintf(buffer, N, "%s", text);
}

// The protocol is left alone, so the next form opens with the HTTP or HTTPS choice made last.
void reset(HttpLogin::Values& v) {
    v.host[0] = v.port[0] = v.cacert[0] = v.error[0] = '\0';
    v.check_data_hashes = true;
    v.timeout_s = 30;
    v.timeout_ms = 30000;
}

}  // namespace

bool is_bare_host(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // At least one character must stand between the brackets: "[]" is refused and "[::1]"
        // passes. The loop then tests the inner characters only, against the set an IPv6 address
        // uses.
        if (host.size() < 3 || host.back() != ']') return false;
        for (std::size_t i = 1; i + 1 < host.size(); ++i) {
            const unsigned char c = host[i];
            if (!std::isxdigit(c) && c != ':' && c != '.') return false;
        }
        return true;
    }
    for (const unsigned char c : host) {
        // Refuses blanks, control characters and DEL. The unsigned type keeps bytes above 127 from
        // counting as negative, so a name in UTF-8 is not refused here.
        if (c <= ' ' || c == 0x7f) return false;
        // The colon is refused because the port has its own field: "example.org:8080" fails, and
        // so does an IPv6 address without brackets.
        if (c == ':' || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' || c == '[' || c == ']')
            return false;
    }
    return true;
}

HttpLogin::Values& HttpLogin::values() {
    static Values shared;
    return shared;
}

HttpLogin::HttpLogin() : logger_(get_child_logger("HttpLogin", "")) {}

HttpLogin::~HttpLogin() = default;

void HttpLogin::press_next() {
    Values& v = values();
    const bool tls = v.protocol == 1;
    const std::string host = v.host;
    if (host.empty()) {
        set_text(v.error, "Must specify a host");
        return;
    }
    if (!is_bare_host(host)) {
        set_text(v.error, "Host must be a name or address only");
        return;
    }

    // A blank port field keeps this default. A number too large for long comes back from strtol as
    // the limit value, so the range check below refuses it along with 0 and negative numbers.
    long port = tls ? 443 : 80;
    if (v.port[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        port = std::strtol(v.port, &end, 10);
        if (end == v.port) {
            set_text(v.error, "Port must be a number");
            return;
        }
    }
    if (port < 1 || port > 65535) {
        set_text(v.error, "Port must be between 1 and 65535");
        return;
    }
    // The upper bound also keeps the product below within 32 bits: 86400 * 1000 is 86400000.
    if (v.timeout_s < 1 || v.timeout_s > kMaxTimeoutSeconds) {
        set_text(v.error, "Timeout must be between 1 and 86400 seconds");
        return;
    }

    const HttpBackendConfig record(tls, host, static_cast<std::int32_t>(port), v.cacert, v.check_data_hashes,
                                   v.timeout_s * 1000);
    config_node = YAML::convert<HttpBackendConfig>::encode(record);
    auto http = std::make_shared<HttpAuthenticator>(record.host_port);
    authenticator = http;
    http->login(HttpCredentials(), config_node);
    // Reached only after every check has passed; a refused form keeps its values, so the user can
    // correct them.
    reset(v);
}

void HttpLogin::press_cancel() {
    canceled = true;
    reset(values());
}

void HttpLogin::draw() {
    Values& v = values();
    ImGui::TextUnformatted("Step 2: Details");
    ImGui::Separator();

    imgui_utils::help_marker(
        "Does the server use HTTP or HTTPS? HTTPS provides security, specifically checking the hostname "
        "(VERIFY_HOST) and checking the server's SSL certificate (VERIFY_PEER).");
    ImGui::SameLine();
    if (ImGui::RadioButton("HTTP", v.protocol == 0)) v.protocol = 0;
    ImGui::SameLine();
    if (ImGui::RadioButton("HTTPS", v.protocol == 1)) v.protocol = 1;

    imgui_utils::help_marker(
        "The host is the main part of the URL: a domain name (for example collections.example.org) or an IP "
        "address. It refers to the machine where the .tmc, .tmm and .tms files are stored.");
    ImGui::SameLine();
    ImGui::InputText("Host", v.host, sizeof v.host);

    imgui_utils::help_marker(
        "Port number. By default, HTTP uses port 80 and HTTPS uses port 443. Leave blank to use the default port.");
    ImGui::SameLine();
    ImGui::InputText("Port", v.port, sizeof v.port);

    imgui_utils::help_marker(
        "CA (Certificate Authority) certificate file. If left blank, libcurl will attempt to use your system's CA "
        "certificates");
    ImGui::SameLine();
    ImGui::InputText("CA Cert", v.cacert, sizeof v.cacert);

    ImGui::Checkbox("Check Data Hashes", &v.check_data_hashes);
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Each collection's details (.tmc) are checked against the hash the public backend holds for them, "
        "which needs a login and the collection's .uuid file; if checked, a collection without its .uuid "
        "file is listed invalid at once. Tile indexes (.tmm, .iqm) and tiles (.tms, .iqs) are always "
        "checked against the hashes the collection itself holds.");

    if (ImGui::InputInt("Timeout (seconds)", &v.timeout_s, 1, 100)) {
        // Widened before multiplying, since the field accepts numbers far above the limit: 3000000
        // seconds make 3000000000 ms, which is clamped to 2147483647. press_next() works from
        // timeout_s and checks its range itself.
        const std::int64_t ms = std::int64_t{v.timeout_s} * 1000;
        v.timeout_ms = static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX));
    }
    imgui_utils::help_marker(
        "Timeout in seconds for the HTTP requests. This is the maximum time to wait for a response from the "
        "server.");
    ImGui::Separator();

    gui::wrapped_text("URL: " + backend_url(v.protocol == 1, v.host, v.port));
    if (v.error[0] != '\0') gui::wrapped_text(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), v.error);

    if (ImGui::Button("Next")) press_next();
    ImGui::SameLine();
    // Only this button closes the popup here; Next leaves it open whether its checks pass or not.
    if (ImGui::Button("Cancel")) {
        press_cancel();
        ImGui::CloseCurrentPopup();
    }
}

}  // namespace telmora
