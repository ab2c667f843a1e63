/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, so a slow or
 * endless answer does not hold up the others. Each connection thread reads the request header,
 * records the path, asks the route for an answer and sends it in the manner its kind demands. The
 * route can thus be called from several threads at once. The path list and the thread list share
 * mutex_, while stop_ ends the loops on all threads.
 */
#include "tests/support/misbehaving_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora::test {

MisbehavingHttpPeer::MisbehavingHttpPeer(Route route) : route_(std::move(route)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(fmt::format("socket failed: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The text is taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1: " + why);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

MisbehavingHttpPeer::~MisbehavingHttpPeer() {
    stop_ = true;
    // Once the acceptor has ended, no further connection thread can be added, so the list taken
    // below is complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, because answer() takes mutex_ to
        // record its path and a join under the lock could wait forever.
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) connection.join();
    ::close(listen_fd_);
}

std::vector<std::string> MisbehavingHttpPeer::paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

void MisbehavingHttpPeer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // The new thread owns fd and closes it after the answer. Finished threads stay in the list
        // until the destructor joins them.
        connections_.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
        });
    }
}

// Returns true only when all bytes were handed over, which includes a size of 0; false means that
// the peer went away or stop_ cut the sending short.
bool MisbehavingHttpPeer::send_all(int fd, const char* data, std::size_t size, bool counted) {
    while (size > 0 && !stop_) {
        // Waiting for room at most 20 ms at a time keeps a client that stops reading from blocking
        // the shutdown.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        // Counted per send, so an answer broken off halfway still adds the bytes that went out.
        if (counted) misbehaving_bytes_ += static_cast<std::uint64_t>(sent);
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return size == 0;
}

void MisbehavingHttpPeer::answer(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // "GET /path HTTP/1.1"
    const auto first = request.find(' ');
    // When no first space exists, first + 1 wraps round to 0, which is still a valid start; the
    // check below then rejects the request.
    const auto second = request.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    const std::string path = request.substr(first + 1, second - first - 1);
    {
        // The lock covers only the recording, so the route may call paths() without deadlock.
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }
    const PeerAnswer reply = route_(path);
    using Kind = PeerAnswer::Kind;
    const bool counted = reply.kind != Kind::whole;

    std::string head = fmt::format("HTTP/1.1 {} Status\r\nConnection: close\r\n", reply.status);
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    switch (reply.kind) {
        case Kind::whole:
        case Kind::trickle_body:
        case Kind::trickle_headers:
            // Trickled answers announce their true length: they are slow but complete.
            head += fmt::format("Content-Length: {}\r\n", reply.body.size());
            break;
        case Kind::announced:
            head += fmt::format("Content-Length: {}\r\n", reply.announced_length);
            break;
        case Kind::endless:
            break;  // the body runs until the connection closes
    }
    head += "\r\n";

    const auto trickle = [&](const std::string& text) {
        for (const char c : text) {
            // One byte per send with a pause after each, so 100 bytes at 50 ms take at least 5
            // seconds. stop_ is seen only between pauses, so a long pause delays the destructor.
            if (stop_ || !send_all(fd, &c, 1, counted)) return false;
            std::this_thread::sleep_for(reply.pause);
        }
        return true;
    };
    if (reply.kind == Kind::trickle_headers) {
        // Only the header is slow here; the body follows in one go once the header is fully out.
        if (trickle(head)) send_all(fd, reply.body.data(), reply.body.size(), counted);
        return;
    }
    if (!send_all(fd, head.data(), head.size(), counted)) return;
    switch (reply.kind) {
        case Kind::whole:
            send_all(fd, reply.body.data(), reply.body.size(), counted);
            break;
        case Kind::trickle_body:
            trickle(reply.body);
            break;
        case Kind::announced:
        case Kind::endless: {
            // Blocks of 65536 bytes go out until the client closes or stop_ is set; the announced
            // length appears only in the header and does not bound this loop.
            const std::string junk(std::size_t{1} << 16, 'j');
            while (!stop_ && send_all(fd, junk.data(), junk.size(), counted)) {
            }
            break;
        }
        // Answered and returned above; the case only keeps the switch complete.
        case Kind::trickle_headers:
            break;
    }
}

}  // namespace telmora::test
