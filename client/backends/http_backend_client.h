#pragma once
// Client of collections that an HTTP(S) server publishes from one collection folder
// (typically the public folder the engine fills). It asks of the server only what any
// static file server offers: a page at the folder's address that names the collection
// files, whole small files, and byte ranges of the data files.
//
// A collection is listed only when its collection details (.tmc) match the central hash
// the public backend holds for it; its tile indexes (.tmm, .iqm) are checked against the
// details when it is loaded and every tile against its index entry, whatever the setting.
// One listing worker lives as long as the client; at most one load worker runs at a
// time; tile reads are synchronous on the caller's thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/backends/base_backend_client.h"
#include "client/backends/http_file_fetcher.h"
#include "common/cloud/http_client.h"
#include "common/config_struct.h"

namespace telmora {

class HttpBackendClient final : public BaseBackendClient {
public:
    // Largest file the client reads whole: listing page, uuid file, collection details. The
    // tile indexes are capped by what their collection record accounts for (index_size_limit.h).
    static constexpr std::size_t kMaxPageBytes = std::size_t{64} << 20;
    static constexpr std::size_t kMaxUuidBytes = 36;
    static constexpr std::size_t kMaxDetailsBytes = std::size_t{16} << 20;

    HttpBackendClient(std::shared_ptr<BaseAuthenticator> authenticator, const HttpBackendConfig& config);
    ~HttpBackendClient() override;

    Provider provider() const override { return Provider::HTTP; }
    bool check_hashes() const override { return check_hashes_; }
    // 0 plain HTTP, 1 verified TLS.
    int ssl_mode() const override;
    void query_tmcs() override;
    void get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                 std::vector<std::uint8_t>& bytes) override;
    void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                std::vector<std::uint8_t>& bytes) override;
    void join_load_collection_worker() override;
    // An HTTP backend stores no tags: logs and returns false.
    bool save_tag(std::shared_ptr<Tag> tag) override;

    // The folder's address (shown with the invalid files).
    std::string get_url() const { return base_url_; }
    // Puts the transport security of this backend into a request's options.
    void set_ssl_options(cloud::HttpTransferOptions& options) const;

protected:
    void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
    void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

private:
    struct Pass;

    void query_tmcs_worker();
    void run_listing_pass();
    // True when the pass may go on with the next candidate.
    bool read_candidate(const std::string& basename, Pass& pass);
    void read_tile(const char* kind, const std::string& collection_id, const std::string& key_text,
                   std::uint64_t file, std::uint64_t start, std::uint64_t size, const Bytes32& hash,
                   std::vector<std::uint8_t>& bytes);

    const std::string base_url_;
    std::string ca_file_;
    const std::int32_t verify_host_;
    const std::int32_t verify_peer_;
    const bool check_hashes_;
    const std::int32_t timeout_ms_;
    std::unique_ptr<HttpFileFetcher> fetcher_;

    std::mutex worker_mutex_;
    std::condition_variable worker_cv_;
    std::thread query_worker_;
    std::mutex load_worker_mutex_;
    std::thread load_worker_;
};

}  // namespace telmora
