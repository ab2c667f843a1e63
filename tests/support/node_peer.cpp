/*
 * Runs a Node.js program as a child process and learns its port from its standard output. The
 * constructor forks, then collects output until a line with the ready marker yields a port; port_
 * stays 0 until then and so also serves as the "not ready" flag. The two start functions ask for
 * port 0, which lets the system pick a free one, so the ready line is how the port becomes known.
 * The read end of the pipe stays open as long as the object, because the child's later writes
 * would fail without a reader.
 */
#include "tests/support/node_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_processes.h"

namespace telmora::test {

namespace {

int port_from_line(const std::string& line) {
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    int port = 0;
    for (size_t i = colon + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        port = port * 10 + (line[i] - '0');
    return port;
}

// Full path of the node program from PATH, found before forking so that the
// child only calls async-signal-safe functions.
std::string find_node() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        // The min turns "no further colon" into the end of the string. For "/a:/b" the entries are
        // 0 to 2 and 3 to 5, after which start is 6, past the size of 5, and the loop ends.
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/node";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error("node not found on PATH");
}

// Node loads a peer's packages in well under a second on an idle machine, but many
// times slower while every core is busy; the limit only stops a peer that never comes up.
constexpr int kPeerStartTimeoutMs = 60000;

}  // namespace

NodePeer::NodePeer(const std::vector<std::string>& args, const std::string& ready_marker, int timeout_ms) {
    const std::string node = find_node();
    int fds[2];
    // O_CLOEXEC closes both pipe ends when a program is executed, so no other child of the test
    // keeps the write end open. The copy dup2 makes on standard output does not carry the flag and
    // survives execv.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe failed: {}", std::strerror(errno)));

    std::vector<std::string> argv_text{"node"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_text, which therefore must not grow or change after this loop.
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ < 0) {
        // A constructor that throws gets no destructor call, so the pipe ends have to be closed
        // here.
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(fmt::format("fork failed: {}", std::strerror(errno)));
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        execv(node.c_str(), argv.data());
        _exit(127);
    }
    // While the parent kept its own write end, read could not report the end of the output, and a
    // peer that exits early would be noticed only at the timeout.
    close(fds[1]);
    stdout_fd_ = fds[0];

    std::string pending;
    // One deadline covers the whole wait, so a peer that keeps printing other lines cannot prolong
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (port_ == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{stdout_fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // One read may bring several lines or only part of one. Complete lines are taken off the
        // front, and the rest waits in pending for the next read.
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.find(ready_marker) != std::string::npos) port_ = port_from_line(line);
        }
    }
    if (port_ == 0) {
        int status = 0;
        const bool exited = waitpid(pid_, &status, WNOHANG) == pid_;
        // The child is already collected, so stop must not be given a pid that may belong to
        // another process by now.
        if (exited) pid_ = -1;
        stop();
        throw std::runtime_error(fmt::format("Local peer {} did not start: {}", args.empty() ? "" : args.front(),
                                             exited ? "it exited" : fmt::format("not ready within {} ms", timeout_ms)));
    }
}

NodePeer::~NodePeer() {
    stop();
}

// Leaves both members at -1, so a repeated call does not close a descriptor number that has been
// given out again. The child is ended before its pipe loses the reader.
void NodePeer::stop() {
    end_child(pid_, std::chrono::seconds(2));
    pid_ = -1;
    if (stdout_fd_ >= 0) {
        close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

std::string NodePeer::endpoint() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

std::unique_ptr<NodePeer> start_object_storage_peer(const std::filesystem::path& directory,
                                                    const std::vector<std::string>& buckets,
                                                    const std::filesystem::path& modules) {
    std::vector<std::string> args{(modules / "s3rver" / "bin" / "s3rver.js").string(),
                                  "-d", directory.string(), "-a", "127.0.0.1", "-p", "0", "--silent",
                                  "--no-vhost-buckets"};
    for (const auto& bucket : buckets) {
        args.push_back("--configure-bucket");
        args.push_back(bucket);
    }
    return std::make_unique<NodePeer>(args, "listening on", kPeerStartTimeoutMs);
}

std::unique_ptr<NodePeer> start_database_peer(const std::filesystem::path& modules) {
    // Dumping the path as JSON yields a quoted JavaScript string, with quotes and backslashes
    // escaped. The printed line must keep the marker text and end in a colon and the port, since
    // that is what the constructor looks for.
    const std::string script = fmt::format(
        "const server = require({})({{createTableMs: 0, deleteTableMs: 0, updateTableMs: 0}});"
        "server.listen(0, '127.0.0.1', () => console.log('database peer listening on 127.0.0.1:' + server.address().port));",
        nlohmann::json((modules / "dynalite").string()).dump());
    return std::make_unique<NodePeer>(std::vector<std::string>{"-e", script}, "listening on", kPeerStartTimeoutMs);
}

}  // namespace telmora::test
