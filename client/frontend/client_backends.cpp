// Backend management on the main thread: the add-backend dialog, the backend tabs,
// the per-frame content with each backend's listing and loading states, and the
// dialog of the collections a listing refused, damaged ones apart from the others.

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "client/backends/aws_backend_client.h"
#include "client/backends/http_backend_client.h"
#include "client/backends/http_login.h"
#include "client/backends/local_backend_client.h"
#include "client/backends/local_login.h"
#include "client/backends/tel_backend.h"
#include "client/frontend/client.h"
#include "client/frontend/md5_hex.h"
#include "common/cloud/aws_login.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

namespace {

// The public backend's name does two jobs: show_login compares a new client's name with it to
// decide whether to call set_tel_backend, and backend_heading prints it for AWS clients.
constexpr const char* kPublicBackendName = "Telmora Public";
// These strings are popup titles and popup ids at once. OpenPopup and BeginPopupModal have to get
// the same text in the same ImGui ID scope, or the dialog that was opened is not the one that is
// drawn.
constexpr const char* kLoadingList = "Loading list of collections...";
constexpr const char* kListError = "Error loading list of collections...";
constexpr const char* kLoadingCollection = "Loading collection...";
constexpr const char* kInvalidFiles = "Invalid .tmc files found";

// A row of the dialog's radio buttons. The value is what backend_type_ holds after a click, so it
// has to agree with the cases of the switch in show_add_backend.
struct BackendType {
    int value;
    const char* label;
};
// 0 ("None") is never offered.
constexpr BackendType kBackendTypes[] = {{1, "Telmora Public"}, {2, "Local"}, {3, "HTTP"}};

using BackendList = std::vector<std::pair<std::string, std::shared_ptr<BaseBackendClient>>>;

// Takes a snapshot so that the lock is held for the copy alone and not while widgets are drawn.
// The shared pointers keep each client alive for the caller even if its entry leaves the map in
// the meantime.
BackendList copy_backends(BackendMap& backends) {
    std::lock_guard lock(backends.mutex);
    return BackendList(backends.clients.begin(), backends.clients.end());
}

// Stops a client that left the map; its destructor joins its workers.
void retire(const std::shared_ptr<BaseBackendClient>& client) {
    // Null is accepted because show_login passes whatever stood under the key before, which is
    // nothing for a new backend. The stop is requested before the join, and as the join can block,
    // callers release the map's lock first.
    if (!client) return;
    client->request_stop();
    client->join_load_collection_worker();
}

// Draws a modal while `active`, closing it in the first frame it is not.
template <typename Body>
void transient_modal(const char* name, bool active, Body body) {
    // ImGui wants EndPopup only after a BeginPopupModal that returned true, hence the early
    // return. Callers can therefore call this in each frame, whether or not the popup was opened.
    // CloseCurrentPopup works on the popup being drawn, so the closing frame has to begin it once
    // more.
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    if (active) {
        body();
    } else {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

// The popup id depends on the ID stack at the time of the call, so call this at the same level as
// the BeginPopupModal that draws the dialog.
void Client::open_add_backend_modal() { ImGui::OpenPopup(config_->strings->backend_dialog.add_backend.c_str()); }

// First page of the dialog, drawn while login_ is empty. Next does not close the popup: it stores
// a login object, and show_login finds it in the following frame and moves on to that login's own
// page. With HTTP picked, backend_type_ is 3, an HttpLogin is stored and backend_type_ returns to
// 0 for the next use of the dialog.
void Client::show_add_backend() {
    ImGui::TextUnformatted("Step 1: Select a backend type");
    ImGui::Separator();
    for (const BackendType& type : kBackendTypes) {
        if (ImGui::RadioButton(type.label, backend_type_ == type.value)) backend_type_ = type.value;
    }
    ImGui::Separator();
    if (!backend_type_error_.empty()) {
        gui::wrapped_text(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), backend_type_error_);
    }
    if (ImGui::Button(config_->strings->buttons.next.c_str())) {
        if (backend_type_ == 0) {
            logger_->warn("No backend type selected");
            backend_type_error_ = "Please select backend type";
            // Leaving here is fine for the popup, since show_login calls EndPopup after this
            // method returns. The error text stays up until Next succeeds or Cancel is pressed.
            return;
        }
        logger_->info("Selected backend type: {}", backend_type_);
        switch (backend_type_) {
            case 1: login_.set(std::make_shared<AwsLogin>()); break;
            case 2: login_.set(std::make_shared<LocalLogin>()); break;
            case 3: login_.set(std::make_shared<HttpLogin>()); break;
            // Reached only if kBackendTypes offers a value that has no case here, so a new backend
            // type needs an entry in both places.
            default: throw std::logic_error("DEVELOPER ERROR. backend_type unknown");
        }
        backend_type_ = 0;
        backend_type_error_.clear();
    }
    ImGui::SameLine();
    if (ImGui::Button(config_->strings->buttons.cancel.c_str())) {
        backend_type_ = 0;
        backend_type_error_.clear();
        ImGui::CloseCurrentPopup();
    }
}

// Draws the dialog's body as a small state machine: no login shows the type choice, a login
// without an authenticator draws its own form, and one with an authenticator is handled by its
// login state. Call it only after BeginPopupModal returned true, because it ends that popup
// itself. Both the tab column and the configuration window use it, and they share login_.
void Client::show_login() {
    std::shared_ptr<BaseLogin> login = login_.get();
    // The local pointer is dropped along with the stored one, so a canceled login falls through to
    // the type choice in this same frame. The dialog stays open.
    if (login && login->canceled) {
        login_.reset();
        login.reset();
    }
    if (!login) {
        show_add_backend();
    } else if (!login->authenticator) {
        login->draw();
    } else {
        switch (login->authenticator->get_login_state()) {
            case LoginState::logging_in:
                ImGui::Text("%c Logging in...", imgui_utils::spinner());
                break;
            case LoginState::login_failed:
                ImGui::TextUnformatted(
                    "Sorry, login failed. Please check your network connection and try again.");
                if (const std::string cause = login->authenticator->get_login_error(); !cause.empty()) {
                    // The cause goes through "%s" because it is outside text: a percent sign in it
                    // would otherwise be read as a format directive.
                    ImGui::TextDisabled("%s", cause.c_str());
                }
                if (ImGui::Button(config_->strings->buttons.ok.c_str())) {
                    // Dropping the failed login makes the next opening of the dialog start again
                    // at the type choice.
                    login_.reset();
                    ImGui::CloseCurrentPopup();
                }
                break;
            case LoginState::logged_in: {
                std::shared_ptr<BaseBackendClient> client;
                // The concrete login type decides the client type. Local and HTTP logins also
                // carry the config_node that their client's configuration is built from, while an
                // AWS login supplies just its authenticator. A new login class needs its own
                // branch here, or it ends in the throw below.
                if (auto local = std::dynamic_pointer_cast<LocalLogin>(login)) {
                    client = std::make_shared<LocalBackendClient>(local->authenticator,
                                                                  LocalBackendConfig(local->config_node));
                } else if (auto http = std::dynamic_pointer_cast<HttpLogin>(login)) {
                    client = std::make_shared<HttpBackendClient>(http->authenticator,
                                                                 HttpBackendConfig(http->config_node));
                } else if (std::dynamic_pointer_cast<AwsLogin>(login)) {
                    client = std::make_shared<AwsBackendClient>(login->authenticator);
                } else {
                    throw std::logic_error("DEVELOPER ERROR. login_object type unknown");
                }
                // The key depends on the name alone, so adding a backend whose name is already in
                // the map replaces the earlier client instead of adding a second tab.
                const std::string key = md5_hex(client->name);
                logger_->debug("Adding backend {} -> {}", key, client->name);
                std::shared_ptr<BaseBackendClient> replaced;
                {
                    std::lock_guard lock(backends_.mutex);
                    // Indexing creates an empty entry for a new key, so the exchange yields null
                    // then and the old client otherwise. The old one is kept in a local so that it
                    // can be retired after the lock is released; joining its worker under the lock
                    // would hold up everyone who needs the map.
                    replaced = std::exchange(backends_.clients[key], client);
                    // Called before the lock is released, so whoever takes the lock next finds the
                    // client with its listing already requested.
                    client->query_tmcs();
                    if (client->name == kPublicBackendName) {
                        set_tel_backend(std::dynamic_pointer_cast<AwsBackendClient>(client));
                    }
                }
                retire(replaced);
                logger_->debug("Added backend {}", client->name);
                login_.reset();
                logger_->debug("Closing add backend dialog");
                ImGui::CloseCurrentPopup();
                break;
            }
            default:
                logger_->critical("Unknown login state");
                break;
        }
    }
    // Closes the BeginPopupModal of the caller. Each branch that returns normally arrives here, so
    // callers must not call EndPopup for this dialog themselves.
    ImGui::EndPopup();
}

// Draws the left column of the main table. It takes its own snapshot, and show_content calls it
// after erasing removed backends, so a removed backend has no tab in that same frame.
void Client::show_backend_tabs() {
    const BackendList backends = copy_backends(backends_);
    // BeginTabBar can return false, for instance when the bar is clipped. Both flags therefore
    // live outside the block, so that the hint and the dialog below are handled in either case.
    bool tab_bar_shown = false;
    bool add_pressed = false;
    constexpr ImGuiTabBarFlags kFlags = ImGuiTabBarFlags_AutoSelectNewTabs | ImGuiTabBarFlags_TabListPopupButton |
                                        ImGuiTabBarFlags_NoCloseWithMiddleMouseButton |
                                        ImGuiTabBarFlags_FittingPolicyScroll;
    if (ImGui::BeginTabBar("Backend Tab Bar", kFlags)) {
        tab_bar_shown = true;
        for (const auto& [key, backend] : backends) {
            // ImGui derives the id from the part after "###" alone, so the tab keeps its identity
            // and selection when the label text changes.
            const std::string label = fmt::format("{}###{}", backend->get_label(), key);
            // BeginTabItem is true for the selected tab, so the tables of the other backends are
            // not drawn. EndTabItem belongs to the true case only, which is why the loop continues
            // here.
            if (!ImGui::BeginTabItem(label.c_str())) continue;
            const std::int32_t state = backend->get_query_state();
            if (state == BaseBackendClient::kQueryRunning) {
                ImGui::TextUnformatted("Loading...");
            } else if (state == BaseBackendClient::kQueryFailed) {
                ImGui::Text("Error loading collections:\n%s", backend->get_query_error().c_str());
            } else if (backend->is_enabled()) {
                show_collections_table(backend);
                show_tags_table(backend);
            } else {
                ImGui::TextUnformatted("Disabled");
            }
            ImGui::EndTabItem();
        }
        add_pressed = ImGui::TabItemButton("+", ImGuiTabItemFlags_Trailing | ImGuiTabItemFlags_NoTooltip);
        ImGui::EndTabBar();
    }
    if (backends.empty() || !tab_bar_shown) ImGui::TextUnformatted("Click + to add a backend");
    // The press is acted on after EndTabBar because the bar changes the ID stack. Opened inside
    // it, the popup would have a different id from the one begun further down.
    if (add_pressed) open_add_backend_modal();
    bool public_login_asked = false;
    if (startup_->take_login_request()) {
        // With an AwsLogin already in place, show_login skips the type choice and goes straight to
        // that login's page.
        login_.set(std::make_shared<AwsLogin>());
        open_add_backend_modal();
        public_login_asked = true;
    }
    const bool open = ImGui::BeginPopupModal(config_->strings->backend_dialog.add_backend.c_str(), nullptr,
                                             ImGuiWindowFlags_AlwaysAutoResize);
    if (open) show_login();
    // This runs in the frame of the request and for as long as the prompt is marked open. The flag
    // "open" was read before show_login, so a dialog closed by one of its buttons is reported as
    // gone in the next frame.
    if (public_login_asked || public_login_prompt_open_) end_public_login_prompt_unless(open);
}

// Draws one frame of the main view. Each backend's listing and loading popups come first, then
// removals are carried out, then the table with tabs and portals, and last the dialogs that
// concern all backends. The order matters: tabs drawn after the removals no longer see the removed
// clients.
void Client::show_content() {
    const BackendList backends = copy_backends(backends_);
    bool loading = false;
    for (const auto& entry : backends) {
        if (entry.second->get_load_state() == BaseBackendClient::kLoading) loading = true;
    }
    // The flag is computed once and used for both BeginDisabled and EndDisabled. Asking the
    // clients again at the end could unbalance the pair if a load finished in between.
    if (loading) ImGui::BeginDisabled();

    std::vector<std::string> removed;
    for (const auto& [key, backend] : backends) {
        // All backends use the same popup titles, so the key on the ID stack is what tells their
        // dialogs apart. The helpers called in this loop rely on that scope.
        ImGui::PushID(key.c_str());
        std::int32_t changes = 0;
        const std::int32_t state = backend->get_query_state(&changes);
        // Popups are opened when a change of state is reported, not in each frame the state lasts.
        // For the error dialog this means that closing it does not bring it straight back.
        if (state == BaseBackendClient::kQueryRunning && changes != 0) {
            logger_->debug("loading list of collections for {}", key);
            ImGui::OpenPopup(kLoadingList);
        }
        transient_modal(kLoadingList, state == BaseBackendClient::kQueryRunning, [&] {
            ImGui::Text("%c Loading list of collections from %s...", imgui_utils::spinner(), backend->name.c_str());
        });
        if (state == BaseBackendClient::kQueryFailed && changes != 0) {
            logger_->debug("error loading list of collections for {}", key);
            ImGui::OpenPopup(kListError);
        }
        show_listing_error(key, backend, removed);
        if (state != BaseBackendClient::kQueryRunning && state != BaseBackendClient::kQueryFailed) {
            std::int32_t load_changes = 0;
            const std::int32_t load_state = backend->get_load_state(&load_changes);
            if (load_state == BaseBackendClient::kLoading && load_changes != 0) ImGui::OpenPopup(kLoadingCollection);
            transient_modal(kLoadingCollection, load_state == BaseBackendClient::kLoading, [&] {
                ImGui::Text("%c Loading collection from %s...", imgui_utils::spinner(), backend->name.c_str());
            });
            // Runs in each frame in which the listing is neither running nor failed and no load is
            // in progress, not just after a load ends.
            if (load_state != BaseBackendClient::kLoading) open_loaded_portals(backend);
        }
        ImGui::PopID();
    }
    // Erased after the walk over the backends, never during it.
    for (const std::string& key : removed) {
        std::shared_ptr<BaseBackendClient> client;
        {
            std::lock_guard lock(backends_.mutex);
            auto found = backends_.clients.find(key);
            // The key came from a snapshot, so the entry may be gone by now; then there is nothing
            // to stop.
            if (found == backends_.clients.end()) continue;
            // The client is moved out before the erase, and retired after the lock is released,
            // because the join may block. The snapshot above still shares ownership, so the
            // destructor does not run inside this loop.
            client = std::move(found->second);
            backends_.clients.erase(found);
        }
        retire(client);
    }

    constexpr ImGuiTableFlags kTableFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                            ImGuiTableFlags_Hideable | ImGuiTableFlags_BordersInnerV;
    if (ImGui::BeginTable("main_table", 2, kTableFlags)) {
        ImGui::TableSetupColumn("Backends");
        ImGui::TableSetupColumn("Portals");
        ImGui::TableHeadersRow();
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        show_backend_tabs();
        ImGui::TableSetColumnIndex(1);
        show_portals();
        ImGui::EndTable();
    }
    if (loading) ImGui::EndDisabled();
    show_invalid_tmc_files();
    show_portal_error();
    // Tags gone with a new listing or a removed backend take their thumbnails with them.
    thumbnails_.free_gone();
}

// Has to be called inside the PushID scope in which show_content opened the popup. Each button
// closes the dialog; the caller carries out a removal, since it is still walking its backends at
// this point.
void Client::show_listing_error(const std::string& key, const std::shared_ptr<BaseBackendClient>& backend,
                                std::vector<std::string>& removed) {
    if (!ImGui::BeginPopupModal(kListError, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    gui::wrapped_text(
        fmt::format("Error loading list of collections from {}: {}", backend->name, backend->get_query_error()));
    gui::wrapped_text("How would you like to proceed?");
    if (ImGui::Button("Retry")) {
        backend->query_tmcs();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Disable")) {
        backend->set_enabled(false);
        // The tab tests for a failed query before it tests is_enabled(), so its "Disabled" text
        // can appear only once the query state is no longer the failed one.
        backend->set_query_done();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Remove")) {
        removed.push_back(key);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

namespace {

// The line that names a backend above its refused collections.
std::string backend_heading(const std::shared_ptr<BaseBackendClient>& backend) {
    // The concrete client type picks the wording: a local backend named lab in /data gives "Local
    // Backend lab: /data". The last return covers client types that have no wording of their own.
    if (auto local = std::dynamic_pointer_cast<LocalBackendClient>(backend)) {
        return fmt::format("Local Backend {}: {}", local->name, local->get_directory());
    }
    if (auto http = std::dynamic_pointer_cast<HttpBackendClient>(backend)) {
        return fmt::format("HTTP Backend {}: {}", http->name, http->get_url());
    }
    if (std::dynamic_pointer_cast<AwsBackendClient>(backend)) return kPublicBackendName;
    return fmt::format("Backend {}:", backend->name);
}

// The refused collections of one backend, damaged ones apart from the others.
struct BackendRefusals {
    std::shared_ptr<BaseBackendClient> backend;
    CollectionRefusals damaged;
    CollectionRefusals other;
};

// Backends without refused files are left out, so an empty result means there is nothing to
// report. If a.tmc is recorded as damaged and b.tmc is not, the entry holds a.tmc in damaged and
// b.tmc in other.
std::vector<BackendRefusals> refusals_of(const BackendList& backends) {
    std::vector<BackendRefusals> all;
    for (const auto& [key, backend] : backends) {
        const std::set<std::string> files = backend->get_invalid_files();
        if (files.empty()) continue;
        const CollectionRefusals reasons = backend->get_refusals();
        BackendRefusals entry{backend, {}, {}};
        for (const std::string& file : files) {
            const auto found = reasons.find(file);
            // The file names and the reasons come from two separate calls. A file with no reason
            // on record is still listed, with a default refusal.
            const CollectionRefusal refusal = found != reasons.end() ? found->second : CollectionRefusal{};
            (refusal.damaged ? entry.damaged : entry.other)[file] = refusal;
        }
        all.push_back(std::move(entry));
    }
    return all;
}

}  // namespace

void Client::show_invalid_tmc_files() {
    const std::vector<BackendRefusals> refused = refusals_of(copy_backends(backends_));
    // One dialog covers all backends and is opened as long as any of them has refused files. The
    // lists are gathered anew in each frame, so files reported while it is open join the text.
    if (!refused.empty() && !ImGui::IsPopupOpen(kInvalidFiles)) ImGui::OpenPopup(kInvalidFiles);
    if (!ImGui::BeginPopupModal(kInvalidFiles, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    const bool any_damaged =
        std::any_of(refused.begin(), refused.end(), [](const BackendRefusals& r) { return !r.damaged.empty(); });
    const bool any_other =
        std::any_of(refused.begin(), refused.end(), [](const BackendRefusals& r) { return !r.other.empty(); });
    if (any_damaged) {
        // Damage is said as such, with its reason: it is not a matter of the software's version.
        gui::wrapped_text(
            "The following collections are damaged: a file does not match the hash recorded for it, or a tile "
            "index does not match its collection (a cut or changed file). They are not listed.");
        for (const BackendRefusals& r : refused) {
            if (r.damaged.empty()) continue;
            gui::wrapped_text(backend_heading(r.backend));
            for (const auto& [file, refusal] : r.damaged) {
                gui::wrapped_text(fmt::format("- {}: damaged. {}", file, refusal.reason));
            }
            ImGui::Separator();
        }
    }
    if (any_other) {
        gui::wrapped_text(fmt::format(
            "The following .tmc files (and their associated .tmm, .tms, .iqm, .iqs files) are not compatible with "
            "the current version ({}) of the software.",
            kCollectionFormatVersion));
        for (const BackendRefusals& r : refused) {
            if (r.other.empty()) continue;
            gui::wrapped_text(backend_heading(r.backend));
            for (const auto& [file, refusal] : r.other) {
                gui::wrapped_text("- " + file);
                if (!refusal.reason.empty()) {
                    gui::wrapped_text(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), refusal.reason);
                }
            }
            ImGui::Separator();
        }
    }
    if (ImGui::Button(config_->strings->buttons.ok.c_str())) {
        // Clearing the lists is what makes the dialog stay away: with files left in them, the test
        // at the top would open it again in the next frame.
        for (const BackendRefusals& r : refused) r.backend->clear_invalid_files();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace telmora
