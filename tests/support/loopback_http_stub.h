#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for services that have no local peer:
// it records every request it receives and answers with what the test's
// handler returns (or never answers, to provoke a client time-out, or never
// stops sending, to provoke a body without end).

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telmora::test {

struct StubRequest {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct StubResponse {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    bool hang = false;  // keep the connection open without answering
    // Close the connection after this many body bytes (the header still gives the whole length).
    std::optional<std::size_t> close_after_body_bytes = std::nullopt;
    // No Content-Length: the body is sent again and again until the client hangs up.
    bool endless = false;
};

class LoopbackHttpStub {
public:
    using Handler = std::function<StubResponse(const StubRequest&)>;

    explicit LoopbackHttpStub(Handler handler);
    ~LoopbackHttpStub();
    LoopbackHttpStub(const LoopbackHttpStub&) = delete;
    LoopbackHttpStub& operator=(const LoopbackHttpStub&) = delete;

    std::string endpoint() const;  // http://127.0.0.1:<port>
    std::vector<StubRequest> requests() const;

private:
    void serve();
    void handle(int client);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<StubRequest> requests_;
    std::thread thread_;
};

}  // namespace telmora::test
