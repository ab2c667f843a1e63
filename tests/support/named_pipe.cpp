#include "tests/support/named_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/wait_until.h"

namespace telmora::test {

namespace {

// How long freed readers get to end: past it the call waits on something else, and the
// test program stops rather than hang.
constexpr std::chrono::milliseconds kReleaseLimit{30000};

// A writer that comes and goes at once: a reader waiting in its open goes on and reads the end.
void release_readers(const std::filesystem::path& pipe) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

}  // namespace

void make_named_pipe(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
}

::testing::AssertionResult ends_within(const std::function<void()>& call, std::chrono::milliseconds limit,
                                       const std::vector<std::filesystem::path>& pipes) {
    std::atomic<bool> ended{false};
    std::string escaped;  // what the call threw, written before `ended`
    const auto start = std::chrono::steady_clock::now();
    std::thread runner([&] {
        try {
            call();
        } catch (const std::exception& e) {
            escaped = e.what();
        } catch (...) {
            escaped = "an unknown exception";
        }
        ended = true;
    });
    const auto threw = [&] {
        return ::testing::AssertionFailure() << "the call threw what it does not expect: " << escaped;
    };
    if (wait_until([&] { return ended.load(); }, limit)) {
        runner.join();
        if (!escaped.empty()) return threw();
        return ::testing::AssertionSuccess();
    }
    const bool freed = wait_until(
        [&] {
            for (const auto& pipe : pipes) release_readers(pipe);
            return ended.load();
        },
        kReleaseLimit);
    if (!freed) {
        std::fprintf(stderr, "A call waiting on a named pipe did not end when its readers were freed\n");
        std::abort();
    }
    runner.join();
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto failure = ::testing::AssertionFailure() << "the call still ran after " << limit.count()
                                                 << " ms; it ended only when the pipes' readers were freed, after "
                                                 << ran.count() << " ms";
    if (!escaped.empty()) failure << ", and threw: " << escaped;
    return failure;
}

}  // namespace telmora::test
