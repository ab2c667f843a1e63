/*
 * Holds the shared public client behind one mutex and lets threads wait for it to be set. The
 * setter publishes under the mutex and then notifies; waiters recheck the pointer each time they
 * wake.
 */
#include "client/backends/tel_backend.h"

#include <chrono>

#include "client/backends/aws_backend_client.h"
#include "common/logging.h"

namespace telmora {

std::shared_ptr<AwsBackendClient> tel_backend;
std::mutex tel_backend_mutex;
std::condition_variable tel_backend_cv;

void set_tel_backend(std::shared_ptr<AwsBackendClient> client) {
    {
        std::lock_guard lock(tel_backend_mutex);
        tel_backend = std::move(client);
    }
    tel_backend_cv.notify_all();
}

bool wait_for_tel_backend(const std::function<bool()>& closing) { return wait_for_tel_backend(closing, nullptr); }

bool wait_for_tel_backend(const std::function<bool()>& closing, const std::function<bool()>& given_up) {
    std::unique_lock lock(tel_backend_mutex);
    while (!tel_backend) {
        // Both callbacks run with tel_backend_mutex held, so neither may lock it. Nothing notifies
        // when their answers change, hence the timed wait below. A pointer already set wins over
        // both.
        if (closing && closing()) {
            named_logger_or_silent("Client")->info("Window closed, not waiting for tel backend init");
            return false;
        }
        if (given_up && given_up()) return false;
        tel_backend_cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
}

void release_tel_backend() {
    std::shared_ptr<AwsBackendClient> client;
    {
        std::lock_guard lock(tel_backend_mutex);
        // Taken out under the mutex but stopped and joined after its release, so other users of
        // the mutex are not held up by the worker.
        client.swap(tel_backend);
    }
    if (!client) return;
    client->request_stop();
    client->join_load_collection_worker();
}

}  // namespace telmora
