#pragma once
// The child processes of a test program: which ones run, and ending one that was asked to
// stop (SIGTERM, a grace period to exit, then SIGKILL), always by its pid.

#include <chrono>
#include <set>

#include <sys/types.h>

namespace telmora::test {

// The processes any thread of this program started that are not reaped yet.
std::set<pid_t> child_processes();

// Sends SIGTERM, waits up to `grace` for the child to exit and reaps it, then kills and
// reaps one that is still there. Returns the wait status; a pid of 0 or less does nothing.
int end_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace telmora::test
