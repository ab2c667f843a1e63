#pragma once
// The explorer's start-up threads: the plug-in thread loads the overlay plug-ins and then
// starts the backend thread, which connects the enabled local and HTTP backends one after
// another. When an enabled local backend checks data hashes, the backend thread first
// asks the GUI for the public-backend login and waits for it; when the user cancels that
// login or it fails, the pass goes on without it, and a local backend that cannot list
// (hashes it cannot check, a missing folder) keeps a tab that shows why.
//
// A pass walks the configuration it found when it began; a backend removed or added
// meanwhile is left as the user made it. The enable flag a listing decides is published
// by name, without a write, and reaches the file with the next configuration write.
// A new pass is refused while one runs, so the main thread never waits for a pass that
// may itself wait for the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "client/frontend/backend_map.h"
#include "client/frontend/login_slot.h"
#include "common/config_struct.h"

namespace telmora {

class BackendStartup {
public:
    BackendStartup(BackendMap& backends, LoginSlot& login, std::function<void()> load_plugins);
    // Joins both threads after raising the close flag.
    ~BackendStartup();
    BackendStartup(const BackendStartup&) = delete;
    BackendStartup& operator=(const BackendStartup&) = delete;

    // Starts the plug-in thread, which starts the first backend pass.
    void start();
    // Starts another backend pass; false (and nothing started) while a pass runs.
    bool rerun();
    // Joins the threads; the plug-in thread first, as it may still start the backend thread.
    void join();

    // Thread bodies, public for tests that run a pass on their own thread.
    void LoadPlugins();
    void InitBackends();

    // True when it raised the public-backend login request.
    bool trigger_tel_backend_if_need_check_hash(const ConfigStruct& config);
    // Returns when the public backend client exists, the window is closing or the user
    // ended the public-backend login without logging in.
    void wait_for_tel_backend();
    // The public-backend login asked for was cancelled or failed: the pass goes on.
    void decline_login() { login_declined_.store(true); }
    bool login_declined() const { return login_declined_.load(); }

    // The window is closing: waits and listing polls end.
    void request_close() { closing_.store(true); }
    bool closing() const { return closing_.load(); }

    // Reads and clears the public-backend login request.
    bool take_login_request() { return login_request_.exchange(false); }
    bool login_requested() const { return login_request_.load(); }

    std::string status() const;
    bool starting_up() const { return starting_up_.load(); }
    bool initializing_backends() const { return initializing_backends_.load(); }
    void set_initializing_backends(bool value) { initializing_backends_.store(value); }
    bool pass_running() const { return pass_running_.load(); }
    // How often the pass has looked whether the login was given up while it waited for the
    // public backend; it looks again at each step of that wait.
    std::int64_t login_wait_looks() const { return login_wait_looks_.load(); }

private:
    void set_status(const std::string& text);
    void init_local_backends(const ConfigStruct& config);
    void init_http_backends(const ConfigStruct& config);
    // Starts the backend thread unless a pass runs; callers hold threads_mutex_.
    bool start_pass_locked();
    // Polls the client's first listing every millisecond; kQueryRunning when closing ended it.
    std::int32_t await_listing(BaseBackendClient& client);
    // Stores a listed client unless a backend of that key appeared meanwhile.
    void store_client(const std::string& key, const std::string& name, const char* kind,
                      std::shared_ptr<BaseBackendClient> client);

    std::shared_ptr<spdlog::logger> logger_;
    BackendMap& backends_;
    LoginSlot& login_;
    std::function<void()> load_plugins_;

    mutable std::mutex status_mutex_;
    std::string status_;

    std::atomic<bool> starting_up_{true};
    std::atomic<bool> initializing_backends_{false};
    std::atomic<bool> login_request_{false};
    std::atomic<bool> login_declined_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> pass_running_{false};
    std::atomic<std::int64_t> login_wait_looks_{0};

    std::mutex threads_mutex_;
    std::thread load_plugins_thread_;
    std::thread init_backends_thread_;
};

}  // namespace telmora
