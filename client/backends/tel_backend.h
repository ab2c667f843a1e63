#pragma once
// The process-wide public backend client: set once the user has logged in to the public
// backend, used by the local and HTTP listings for central hashes and by the portals for
// the user name. Users hold tel_backend_mutex from reading the pointer until their call
// through it returns; nothing holding it takes a mutex of a backend client.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace telmora {

class AwsBackendClient;

extern std::shared_ptr<AwsBackendClient> tel_backend;
extern std::mutex tel_backend_mutex;
extern std::condition_variable tel_backend_cv;

// Sets the pointer and wakes every waiter.
void set_tel_backend(std::shared_ptr<AwsBackendClient> client);
// Waits in 100 ms steps until the pointer is set (true) or `closing` answers true (false).
bool wait_for_tel_backend(const std::function<bool()>& closing);
// The same, also ending (false) once `given_up` answers true: the user will not log in.
bool wait_for_tel_backend(const std::function<bool()>& closing, const std::function<bool()>& given_up);
// Teardown: empties the pointer, then stops the client and joins its load worker.
void release_tel_backend();

}  // namespace telmora
