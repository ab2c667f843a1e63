#pragma once
// Connections, TLS sessions and name lookups kept between requests, so that the
// many small requests of one backend reuse their connections instead of opening
// and negotiating a new one each. Safe to use from several threads at once.

#include <memory>
#include <mutex>

namespace telmora::cloud {

class HttpConnectionPool {
public:
    HttpConnectionPool();
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // The libcurl share handle (CURLSH*) that requests attach to.
    void* share_handle() const { return share_; }

    // The lock libcurl takes for one kind of shared data (a curl_lock_data value).
    std::mutex& lock_for(int data) { return locks_[data >= 0 && data < kLockKinds ? data : 0]; }

private:
    static constexpr int kLockKinds = 16;
    std::mutex locks_[kLockKinds];
    void* share_ = nullptr;
};

}  // namespace telmora::cloud
