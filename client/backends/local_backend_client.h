#pragma once
// The backend client of a local data directory: lists the finished collections of its
// public folder (their details checked against the central hash when hash checks are on;
// their tile indexes against the digests and extent their collection record holds always),
// reads the tags saved beside them, loads tile indexes, reads tiles from the data files by
// offset (each checked against its digest always) and saves new tags as tag files.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/backends/base_backend_client.h"
#include "common/config_struct.h"

namespace telmora {

class LocalBackendClient final : public BaseBackendClient {
public:
    LocalBackendClient(std::shared_ptr<BaseAuthenticator> authenticator, const LocalBackendConfig& config);
    ~LocalBackendClient() override;

    Provider provider() const override { return Provider::LOCAL; }
    bool check_hashes() const override { return hash_checks; }
    int ssl_mode() const override { return 0; }
    void query_tmcs() override;
    void get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                 std::vector<std::uint8_t>& bytes) override;
    void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                std::vector<std::uint8_t>& bytes) override;
    void join_load_collection_worker() override;
    // Writes root/collect_id/uuid.tmt; false (logged) for a tag whose ids cannot name a
    // file or when the file cannot be written.
    bool save_tag(std::shared_ptr<Tag> tag) override;

    // The public folder the collections are listed from.
    std::string get_directory() const { return root.string(); }

protected:
    void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
    void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

private:
    friend class LocalBackendTestAccess;

    void query_tmcs_worker();
    // One listing pass; the new map is swapped in at its end, also after a failure.
    // `rejections` gets one line for each refused collection, saying why.
    void list_collections(CollectionMap& listed, CollectionRefusals& refused, std::string& rejections);
    void read_tags(const std::string& basename);
    template <typename Metadatum>
    void read_tile(const char* what, const std::string& collection_id, const std::shared_ptr<Metadatum>& metadatum,
                   bool iq, std::vector<std::uint8_t>& bytes);

    const std::filesystem::path root;
    const bool hash_checks;

    // Runs on the listing worker before each collection details file of a pass; tests hold
    // a pass there. Empty otherwise.
    std::function<void()> before_candidate;

    std::mutex worker_mutex;
    std::thread query_worker;
    std::mutex load_worker_mutex;
    std::thread load_worker;
};

}  // namespace telmora
