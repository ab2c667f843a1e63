/*
 * Brings up the configured backends in the background while the window runs. One thread loads the
 * plugins and then starts a second one for the backend pass, which may first ask for the public
 * login and then lists the local and HTTP backends one after another. Clients that are kept go
 * into the shared BackendMap. threads_mutex_ guards the two thread handles and pass_running_
 * admits one pass at a time. The waits and loops look at closing(), so a close request ends a pass
 * early.
 */
#include "client/frontend/backend_startup.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "client/backends/http_authenticator.h"
#include "client/backends/http_backend_client.h"
#include "client/backends/local_authenticator.h"
#include "client/backends/local_backend_client.h"
#include "client/backends/tel_backend.h"
#include "client/frontend/md5_hex.h"
#include "common/config.h"
#include "common/logging.h"

namespace telmora {

// The map is used by reference, so it must outlive this object and its threads. An empty
// `load_plugins` is allowed and skipped.
BackendStartup::BackendStartup(BackendMap& backends, LoginSlot& login, std::function<void()> load_plugins)
    : logger_(named_logger_or_silent("Client")),
      backends_(backends),
      login_(login),
      load_plugins_(std::move(load_plugins)) {}

// The close request must come first, or the join would last as long as the whole pass. The join
// itself is needed because destroying a joinable std::thread terminates the process.
BackendStartup::~BackendStartup() {
    request_close();
    join();
}

void BackendStartup::start() {
    std::lock_guard lock(threads_mutex_);
    // A thread that has finished but was not joined still counts as joinable, so a second start()
    // does nothing until join() has run.
    if (load_plugins_thread_.joinable()) return;
    load_plugins_thread_ = std::thread([this] { LoadPlugins(); });
}

bool BackendStartup::rerun() {
    std::lock_guard lock(threads_mutex_);
    return start_pass_locked();
}

// The caller must hold threads_mutex_, since the handle of the pass is replaced here.
bool BackendStartup::start_pass_locked() {
    // The exchange tests and claims in one step: of two callers only the one that gets false back
    // may start a thread.
    if (pass_running_.exchange(true)) {
        logger_->warn("A backend start-up pass is still running; not starting another");
        return false;
    }
    // An earlier pass has cleared its flag but its handle is still joinable, and assigning over it
    // would terminate the process. The wait is short, because clearing the flag is the last thing
    // a pass does.
    if (init_backends_thread_.joinable()) init_backends_thread_.join();
    init_backends_thread_ = std::thread([this] { InitBackends(); });
    return true;
}

// The plugin thread is joined first because its last act is to start the backend thread; in the
// other order that new thread could be missed. Each handle is moved out under the mutex and joined
// without it, as LoadPlugins takes the same mutex and would otherwise block for ever.
void BackendStartup::join() {
    std::thread plugins;
    {
        std::lock_guard lock(threads_mutex_);
        plugins = std::move(load_plugins_thread_);
    }
    if (plugins.joinable()) plugins.join();
    std::thread init;
    {
        std::lock_guard lock(threads_mutex_);
        init = std::move(init_backends_thread_);
    }
    if (init.joinable()) init.join();
}

void BackendStartup::LoadPlugins() {
    logger_->debug("Loading plugins...");
    if (load_plugins_) load_plugins_();
    // Locked only after the plugins are loaded, so rerun() is not blocked meanwhile. If rerun()
    // has already started a pass, this one is turned down with a warning.
    std::lock_guard lock(threads_mutex_);
    start_pass_locked();
}

// One whole pass. When the window closes it returns early and clears only pass_running_;
// starting_up_ and initializing_backends_ are cleared by a completed pass alone.
void BackendStartup::InitBackends() {
    pass_running_.store(true);
    logger_->info("Initializing local backends");
    const std::shared_ptr<const ConfigStruct> config = Config::config_struct();
    // The pass waits only if this call has raised a login request. A declined login does not stop
    // it: the backends are still listed afterwards.
    if (trigger_tel_backend_if_need_check_hash(*config)) {
        wait_for_tel_backend();
        if (closing()) {
            logger_->info("Window closed, not initializing backends");
            pass_running_.store(false);
            return;
        }
    }
    // The snapshot taken when the pass began, or after the login it waited for.
    const std::shared_ptr<const ConfigStruct> snapshot = Config::config_struct();
    init_local_backends(*snapshot);
    if (!closing()) {
        logger_->info("Initializing http backends");
        init_http_backends(*snapshot);
    }
    if (closing()) {
        logger_->info("Window closed, not initializing backends");
        pass_running_.store(false);
        return;
    }
    set_status("Initializing backends complete");
    logger_->info("Initializing backends complete");
    starting_up_.store(false);
    initializing_backends_.store(false);
    pass_running_.store(false);
}

namespace {

// The configuration check switches off a backend whose folder it could not find or make;
// such a backend is still listed, so that its tab names the folder.
bool folder_missing(const LocalBackendConfig& entry) {
    std::error_code error;
    // The error_code overload does not throw. A path that cannot be examined answers false and so
    // counts as missing, as does one that names a plain file.
    return !std::filesystem::is_directory(entry.data_path(), error);
}

}  // namespace

void BackendStartup::init_local_backends(const ConfigStruct& config) {
    for (const LocalBackendConfig& entry : config.server.local_backends) {
        // Skips a backend that is switched off although its folder exists; one whose folder is
        // missing goes on to be listed.
        if (!entry.enable && !folder_missing(entry)) continue;
        if (closing()) return;
        const std::string key = md5_hex(entry.name);
        {
            // The lock covers just the lookup, because the listing below can take long and the
            // main thread needs the map. store_client therefore looks again before it inserts.
            std::lock_guard lock(backends_.mutex);
            if (backends_.clients.count(key) > 0) {
                logger_->info("Local backend {} already initialized", entry.name);
                continue;
            }
        }
        set_status(fmt::format("Initializing local backend {}...", entry.name));
        // The entry is configured already, so the authenticator is not asked to record it:
        // that could bring back an entry the user removed while this pass ran.
        auto authenticator = std::make_shared<LocalAuthenticator>(entry.name);
        logger_->info("Logging in to {}", entry.name);
        auto client = std::make_shared<LocalBackendClient>(authenticator, entry);
        logger_->info("Adding backend {}", client->name);
        client->query_tmcs();
        const std::int32_t state = await_listing(*client);
        if (state == BaseBackendClient::kQueryRunning) return;  // closing
        // In a state other than done or failed there is no result to record: the configuration
        // stays as it is and the client is dropped.
        if (state != BaseBackendClient::kQueryDone && state != BaseBackendClient::kQueryFailed) continue;
        const bool listed = state == BaseBackendClient::kQueryDone;
        // Changes one flag of the entry with this name in the current configuration. Writing back
        // the whole `entry` of the snapshot could undo edits made since. A successful listing also
        // switches on an entry that was off because its folder was missing.
        Config::update_without_write([&](ConfigStruct& edited) {
            for (LocalBackendConfig& backend : edited.server.local_backends) {
                if (backend.name == entry.name) backend.enable = listed;
            }
        });
        if (!listed) {
            // Kept, so that its tab tells why it lists nothing; its failure is shown there
            // rather than in a dialog.
            logger_->warn("Local backend {} lists nothing: {}", entry.name, client->get_query_error());
            std::int32_t changes = 0;
            client->get_query_state(&changes);
        }
        store_client(key, entry.name, "Local", std::move(client));
    }
}

// Follows the local pass with three differences: entries are matched and keyed by host_port, a
// disabled one is always skipped, and a client whose listing failed is not kept. Such a failure
// also clears the enable flag, so a later pass over that configuration leaves the backend out.
void BackendStartup::init_http_backends(const ConfigStruct& config) {
    for (const HttpBackendConfig& entry : config.server.http_backends) {
        if (!entry.enable) continue;
        if (closing()) return;
        const std::string key = md5_hex(entry.host_port);
        {
            std::lock_guard lock(backends_.mutex);
            if (backends_.clients.count(key) > 0) {
                logger_->info("HTTP backend {} already initialized", entry.host_port);
                continue;
            }
        }
        // Whole seconds, for the message only: 2500 ms is shown as 2.
        set_status(fmt::format("Initializing HTTP backend {}. Timeout {} seconds...", entry.host_port,
                               entry.timeout_ms / 1000));
        auto authenticator = std::make_shared<HttpAuthenticator>(entry.host_port);
        auto client = std::make_shared<HttpBackendClient>(authenticator, entry);
        logger_->info("Adding backend {}", client->name);
        client->query_tmcs();
        const std::int32_t state = await_listing(*client);
        if (state == BaseBackendClient::kQueryRunning) return;  // closing
        if (state != BaseBackendClient::kQueryDone && state != BaseBackendClient::kQueryFailed) continue;
        const bool listed = state == BaseBackendClient::kQueryDone;
        Config::update_without_write([&](ConfigStruct& edited) {
            for (HttpBackendConfig& backend : edited.server.http_backends) {
                if (backend.host_port == entry.host_port) backend.enable = listed;
            }
        });
        if (listed) store_client(key, entry.host_port, "HTTP", std::move(client));
    }
}

// Sets no time limit of its own. kQueryRunning is returned only when closing cut the wait short,
// and both callers take it as the sign to stop the pass.
std::int32_t BackendStartup::await_listing(BaseBackendClient& client) {
    std::int32_t state = client.get_query_state();
    while (state == BaseBackendClient::kQueryRunning) {
        if (closing()) {
            // The client's transfers watch its stop flag, so its destructor does not wait
            // for a network time-out.
            client.request_stop();
            return state;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = client.get_query_state();
    }
    return state;
}

void BackendStartup::store_client(const std::string& key, const std::string& name, const char* kind,
                                  std::shared_ptr<BaseBackendClient> client) {
    std::shared_ptr<BaseBackendClient> unused;
    {
        std::lock_guard lock(backends_.mutex);
        // The lookup creates an empty slot for a new key, which is then filled under the same
        // lock. If a client has appeared since the caller's own check, that one stays and the new
        // one is given up.
        auto& slot = backends_.clients[key];
        if (slot) {
            logger_->info("{} backend {} already initialized", kind, name);
            unused = std::move(client);
        } else {
            slot = std::move(client);
        }
    }
    // A client nobody keeps is stopped outside the map's lock.
    if (unused) unused->request_stop();
}

// True means that a login has just been requested and the pass should wait for it. With a client
// already set or a dialog already open it asks for nothing. One enabled local backend that checks
// hashes is enough to ask.
bool BackendStartup::trigger_tel_backend_if_need_check_hash(const ConfigStruct& config) {
    std::lock_guard lock(tel_backend_mutex);
    if (tel_backend) return false;
    if (login_.present()) {
        logger_->warn("A login dialog is open; not asking for the public backend login");
        return false;
    }
    for (const LocalBackendConfig& backend : config.server.local_backends) {
        if (backend.enable && backend.check_data_hash) {
            // An old refusal is cleared before the request is raised. In the other order a refusal
            // given right after the request could be wiped out, and the wait would miss it.
            login_declined_.store(false);
            login_request_.store(true);
            return true;
        }
    }
    logger_->critical("IMPLEMENT_ME: trigger_tel_backend_if_need_check_hash HTTP backend");
    return false;
}

// Ends on a login, a refusal or closing; the caller tests closing() itself to tell the last apart.
void BackendStartup::wait_for_tel_backend() {
    const auto given_up = [this] {
        // Counts how often the wait has looked for a refusal. This runs with tel_backend_mutex
        // held, so nothing in it may take that mutex.
        ++login_wait_looks_;
        return login_declined();
    };
    // The leading :: is needed because the member of the same name hides the free function.
    if (::telmora::wait_for_tel_backend([this] { return closing(); }, given_up)) return;
    if (!closing()) {
        logger_->info("No public backend login; backends that check data hashes list nothing");
    }
}

// Returns a copy made under the lock, since the pass may replace the text from its own thread at
// any moment.
std::string BackendStartup::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void BackendStartup::set_status(const std::string& text) {
    std::lock_guard lock(status_mutex_);
    status_ = text;
}

}  // namespace telmora
