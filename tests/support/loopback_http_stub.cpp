/*
 * Serves loopback connections one at a time: a single thread accepts a client, reads one request,
 * records it, asks the handler for an answer, sends it and closes the connection. Because reading,
 * handling and sending share that thread, a hanging or endless answer keeps later clients waiting
 * until it ends. The request list is shared with the test's thread under mutex_. The destructor
 * sets stop_, which the loops check between steps, and then joins the thread.
 */
#include "tests/support/loopback_http_stub.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace telmora::test {

namespace {

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Reads until the predicate holds or the peer closes; false on close or stop.
bool read_more(int fd, std::string& data, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms limit lets a waiting read notice the stop flag although the peer stays silent;
        // a time-out only goes round the loop again.
        const int ready = poll(&p, 1, 20);
        if (ready < 0) return false;
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed its side, a negative value an error; neither will bring more
        // data.
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
        return true;
    }
    return false;
}

// False when the peer went away or the stub stops.
bool send_all(int fd, const std::string& data, const std::atomic<bool>& stop) {
    size_t sent = 0;
    while (sent < data.size()) {
        if (stop) return false;
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of a SIGPIPE, which would by default end
        // the test program.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The socket already listens when the thread starts, so a client may connect as soon as the
// constructor returns. A throwing constructor gets no destructor call, so the failure path closes
// the descriptor itself.
LoopbackHttpStub::LoopbackHttpStub(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(fmt::format("socket failed: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port; getsockname then writes the chosen one back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listen_fd_);
        throw std::runtime_error(fmt::format("loopback listen failed: {}", std::strerror(errno)));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpStub::~LoopbackHttpStub() {
    stop_ = true;
    // The thread still polls and accepts on listen_fd_, so it has to end before the descriptor is
    // closed.
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
}

std::string LoopbackHttpStub::endpoint() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<StubRequest> LoopbackHttpStub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpStub::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
        close(client);
    }
}

void LoopbackHttpStub::handle(int client) {
    std::string data;
    size_t header_end;
    // A read may bring part of the body along with the headers, so data keeps everything received
    // and header_end marks where the headers stop.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(client, data, stop_)) return;

    StubRequest request;
    std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Lower-case names let the content-length lookup below work however the client spelled it.
        // A repeated header keeps its last value.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto value_start = line.find_first_not_of(' ', colon + 1);
        request.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
    }
    const size_t body_length =
        request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // The 4 is the length of the blank-line marker: with header_end 40 and a 10-byte body, reading
    // goes on until 54 bytes are there.
    while (data.size() < header_end + 4 + body_length)
        if (!read_more(client, data, stop_)) return;
    request.body = data.substr(header_end + 4, body_length);

    {
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // listed. The lock ends before the handler runs, which may therefore call requests()
        // itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const StubResponse response = handler_(request);
    if (response.hang) {
        // Reading and discarding is how the stub notices that the client gave up.
        std::string ignored;
        while (read_more(client, ignored, stop_)) {
        }
        return;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    if (!response.endless) out += fmt::format("Content-Length: {}\r\n", response.body.size());
    out += "Connection: close\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    // A cut answer still announces the whole body, so the client sees a short transfer.
    out += response.close_after_body_bytes ? response.body.substr(0, *response.close_after_body_bytes) : response.body;
    if (!send_all(client, out, stop_)) return;
    // An empty body would make this loop spin without sending anything, so it is excluded.
    while (response.endless && !response.body.empty())
        if (!send_all(client, response.body, stop_)) return;
}

}  // namespace telmora::test
