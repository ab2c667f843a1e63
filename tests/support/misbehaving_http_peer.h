#pragma once
// An HTTP/1.1 peer on 127.0.0.1 that answers each path as the test's route says: a
// plain file, or a misbehaviour (a body that never ends, a Content-Length far above
// what follows, bytes trickled with pauses, headers trickled with pauses). One
// thread per connection; every connection is closed after its answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telmora::test {

struct PeerAnswer {
    enum class Kind { whole, endless, announced, trickle_body, trickle_headers };
    Kind kind = Kind::whole;
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;                     // whole and trickled answers
    std::uint64_t announced_length = 0;   // announced: the Content-Length sent before junk
    std::chrono::milliseconds pause{0};   // trickles: the pause after each byte
};

class MisbehavingHttpPeer {
public:
    using Route = std::function<PeerAnswer(const std::string& path)>;

    explicit MisbehavingHttpPeer(Route route);
    ~MisbehavingHttpPeer();
    MisbehavingHttpPeer(const MisbehavingHttpPeer&) = delete;
    MisbehavingHttpPeer& operator=(const MisbehavingHttpPeer&) = delete;

    int port() const { return port_; }
    // Bytes written for answers other than whole ones, headers included.
    std::uint64_t misbehaving_bytes() const { return misbehaving_bytes_.load(); }
    std::vector<std::string> paths() const;

private:
    void accept_loop();
    void answer(int fd);
    bool send_all(int fd, const char* data, std::size_t size, bool counted);

    Route route_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> misbehaving_bytes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace telmora::test
