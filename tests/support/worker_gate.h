#pragma once
// A gate that holds a worker (or a peer's answer) at a chosen point until the test releases
// it, and tells the test when something waits there.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace telmora::test {

// Workers wait here while the gate is held; a stop request lets them go.
class WorkerGate {
public:
    void hold();
    void release();
    // Waits while held; false when `stop` was raised meanwhile.
    bool pass(const std::atomic<bool>& stop);
    // Waits while held, for callers that know no stop request.
    void pass();
    // Blocks until a worker waits at the held gate.
    void wait_until_waiting();
    // Whether a worker waits at the gate now.
    bool waiting();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    int waiting_ = 0;
};

}  // namespace telmora::test
