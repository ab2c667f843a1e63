/*
 * Finds children through the kernel's per-thread lists under /proc, and ends one with signals and
 * waitpid so that it is reaped.
 */
#include "tests/support/child_processes.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include "tests/support/wait_until.h"

namespace telmora::test {

std::set<pid_t> child_processes() {
    std::set<pid_t> children;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid = 0; list >> pid;) children.insert(pid);
    }
    return children;
}

int end_child(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the child runs. Both the reaped pid and -1 end the wait, so a pid that
    // is no child returns status 0.
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; }, grace, nullptr, std::chrono::milliseconds(10))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}

}  // namespace telmora::test
