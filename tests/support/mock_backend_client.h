#pragma once
// A backend client whose collections, tiles and tags live in memory, for tests of code
// that drives backend clients (tables, assemblers, portals). The test sets the provider,
// transport and hash-check flag, fills the backend's content, and can hold a listing or
// load worker at a gate, release it, or make it fail.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/backends/base_backend_client.h"
#include "tests/support/worker_gate.h"

namespace telmora::test {

// Logged in from the start; its name becomes the client's name.
class MockAuthenticator final : public BaseAuthenticator {
public:
    explicit MockAuthenticator(std::string name) : BaseAuthenticator(std::move(name)) {}
    void login(const BaseCredentials&, const YAML::Node&) override {}
    void logout() override {}
    LoginState get_login_state() override { return LoginState::logged_in; }
};

// A listed collection with a fixed record; the test may change the record's fields.
std::shared_ptr<TelCollection> make_test_collection(const std::string& basename, bool enable_iq);

class MockBackendClient final : public BaseBackendClient {
public:
    struct Settings {
        std::string name = "Mock";
        Provider provider = Provider::MOCK;
        int ssl_mode = 0;
        bool check_hashes = true;
    };

    MockBackendClient();
    explicit MockBackendClient(Settings settings);
    ~MockBackendClient() override;

    Provider provider() const override { return settings_.provider; }
    bool check_hashes() const override { return settings_.check_hashes; }
    int ssl_mode() const override { return settings_.ssl_mode; }
    void query_tmcs() override;
    void get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                 std::vector<std::uint8_t>& bytes) override;
    void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                std::vector<std::uint8_t>& bytes) override;
    void join_load_collection_worker() override;
    bool save_tag(std::shared_ptr<Tag> tag) override;

    // The backend's content, seen by later listings, loads and tile reads.
    void put_collection(std::shared_ptr<TelCollection> collection);
    void remove_collection(const std::string& collection_id);
    // Stores a tile and returns its index entry (digest of `bytes`, next free position).
    std::shared_ptr<TelMetadatum> put_tile(const std::string& collection_id, std::int64_t ti, std::int64_t fi,
                                           std::int64_t tz, std::int64_t fz, std::vector<std::uint8_t> bytes);
    std::shared_ptr<IQMetadatum> put_iq_tile(const std::string& collection_id, std::int64_t ti, std::int64_t fi,
                                             std::int64_t fes, std::int64_t ci, std::vector<std::uint8_t> bytes);
    // Replaces a stored tile's bytes but keeps the digest its entry carries.
    void corrupt_tile(const std::string& collection_id, const TelMetadatum& entry, std::vector<std::uint8_t> bytes);
    // A tag the next listing reports.
    void put_tag(std::shared_ptr<Tag> tag);

    // The next listing or load fails with this text; later ones succeed again.
    void fail_next_listing(const std::string& error);
    void fail_next_load(const std::string& error);
    // While set, save_tag answers false and records nothing.
    void fail_saves(bool fail) { fail_saves_.store(fail); }

    // Waits for the current listing worker to end.
    void join_listing_worker();

    // Worker threads started and not yet ended; held apart from the client, so that a test
    // can still read it once the client is gone.
    std::shared_ptr<const std::atomic<int>> running_workers() const { return running_workers_; }

    int tile_reads() const { return tile_reads_.load(); }
    int iq_reads() const { return iq_reads_.load(); }

    WorkerGate listing_gate;
    WorkerGate load_gate;

protected:
    void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
    void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

private:
    using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    struct Content {
        std::shared_ptr<TelCollection> collection;
        std::map<Key, std::pair<std::shared_ptr<TelMetadatum>, std::vector<std::uint8_t>>> tiles;
        std::map<Key, std::pair<std::shared_ptr<IQMetadatum>, std::vector<std::uint8_t>>> iq_tiles;
        std::uint64_t next_start = 0;
    };

    void listing_pass();
    Content& content_for(const std::string& collection_id);

    const Settings settings_;

    mutable std::mutex content_mutex_;
    std::map<std::string, Content> content_;
    std::vector<std::shared_ptr<Tag>> backend_tags_;
    std::string next_listing_error_;
    std::string next_load_error_;

    std::mutex worker_mutex_;
    std::thread listing_thread_;
    std::mutex load_thread_mutex_;
    std::thread load_thread_;

    std::shared_ptr<std::atomic<int>> running_workers_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> fail_saves_{false};
    std::atomic<int> tile_reads_{0};
    std::atomic<int> iq_reads_{0};
};

}  // namespace telmora::test
