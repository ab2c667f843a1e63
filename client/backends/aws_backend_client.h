#pragma once
// The public cloud backend "Telmora Public": lists the published collections from the
// collection table, loads their tile indexes from the public bucket, reads tiles by byte
// range and checks everything it fetches against BLAKE3 digests. It also answers the
// central-hash question of the local and HTTP clients.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/backends/base_backend_client.h"
#include "common/cloud/anon_aws_authenticator.h"

namespace telmora {

class AwsBackendClient final : public BaseBackendClient {
public:
    // Throws std::runtime_error unless the authenticator is an AnonAwsAuthenticator.
    explicit AwsBackendClient(std::shared_ptr<BaseAuthenticator> authenticator);
    ~AwsBackendClient() override;

    Provider provider() const override { return Provider::AWS; }
    bool check_hashes() const override { return check_data_hashes; }
    int ssl_mode() const override { return 1; }
    void query_tmcs() override;
    void get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                 std::vector<std::uint8_t>& bytes) override;
    void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                std::vector<std::uint8_t>& bytes) override;
    void join_load_collection_worker() override;
    // Writes the tag's item into the tag table and its file bytes as an object into the
    // client bucket, then records it in the tags; true only when both were written.
    bool save_tag(std::shared_ptr<Tag> tag) override;
    // The same into the table of every accepted tag, leaving the tags alone.
    bool save_external_tag(const std::shared_ptr<Tag>& tag);
    // The tag file bytes as the object tags/<collect_id>/<uuid>.tmt of the client bucket.
    bool put_tag_object(const Tag& tag);

    // The user name the anonymous login took from its credentials.
    std::string get_username();
    // The central hash the processing program recorded for the collection's details file;
    // empty when there is none or the lookup failed. Callers hold tel_backend_mutex.
    std::string query_central_hash(const std::string& uuid, const std::string& collection_id);

    const bool check_data_hashes = true;
    const std::string bucket;

protected:
    void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
    void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

private:
    // PutItem of the tag's item into `table`; `call` names the operation in the log.
    bool put_tag_item(const Tag& tag, const std::string& table, const std::string& call, const char* success_text);
    void query_tmcs_worker();
    void listing_pass();
    // Fetches a whole tile index object and checks it against its recorded digest. False
    // after fail_load (the request is queued with its text).
    bool fetch_index(const std::shared_ptr<CollectionROI>& roi, const std::string& key, const std::string& expected,
                     const char* mismatch_text, std::vector<std::uint8_t>& bytes);
    template <typename Metadatum>
    void read_tile(const char* what, const std::string& collection_id, const std::shared_ptr<Metadatum>& metadatum,
                   const std::string& key, std::vector<std::uint8_t>& bytes);

    const std::shared_ptr<AnonAwsAuthenticator> anon_authenticator;
    const std::string tmc_table;
    const std::string collections_table;

    std::mutex query_mutex;
    std::condition_variable query_cv;
    std::thread query_thread;
    std::mutex load_thread_mutex;
    std::thread load_thread;
};

}  // namespace telmora
