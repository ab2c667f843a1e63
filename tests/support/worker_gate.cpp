/*
 * Blocks workers at a gate that a test holds and releases. One condition variable serves both
 * directions: release() wakes the workers, and an arriving worker wakes the test.
 */
#include "tests/support/worker_gate.h"

#include <chrono>

namespace telmora::test {

void WorkerGate::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void WorkerGate::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    cv_.notify_all();
}

bool WorkerGate::pass(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    // At an open gate the count drops again before the mutex is freed, so the test sees only
    // workers that met a closed one.
    ++waiting_;
    cv_.notify_all();
    // Short waits so that a stop request, which does not know the gate, is seen soon.
    while (held_ && !stop.load()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    --waiting_;
    return !stop.load();
}

void WorkerGate::pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    --waiting_;
}

void WorkerGate::wait_until_waiting() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return waiting_ > 0; });
}

bool WorkerGate::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

}  // namespace telmora::test
