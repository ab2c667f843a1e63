/*
 * Sets up one libcurl share handle whose connections, TLS sessions and DNS entries are guarded by
 * the pool's own mutexes, one per kind of data.
 */
#include "common/cloud/http_connection_pool.h"

#include <new>

#include <curl/curl.h>

#include "common/cloud/http_client.h"

namespace telmora::cloud {

namespace {

// Shared and exclusive access take the same plain mutex, because the unlock call does not say
// which was asked for.
void lock_shared(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<HttpConnectionPool*>(user)->lock_for(data).lock();
}

void unlock_shared(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<HttpConnectionPool*>(user)->lock_for(data).unlock();
}

}  // namespace

HttpConnectionPool::HttpConnectionPool() {
    init_curl_once();
    CURLSH* share = curl_share_init();
    if (!share) throw std::bad_alloc();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_shared);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_shared);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    share_ = share;
}

// Requests must have released their handles by now: libcurl refuses to free a share still in use.
HttpConnectionPool::~HttpConnectionPool() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

}  // namespace telmora::cloud
