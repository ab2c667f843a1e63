#pragma once
// The viewer's client of one data backend (the public cloud, an HTTP server, a local data
// directory). It owns what the rest of the viewer sees of a backend: its label, the listed
// collections, the loaded tile indexes, the queue of finished load requests and the tags.
//
// Listing and loading run on worker threads of the concrete client and report to the GUI
// only through atomic state numbers with change counters:
//   query_state  0 idle, 1 running, 2 done, 3 failed (query_error holds why)
//   load_state   0 idle, 1 loading, 2 finished, 3 failed (the request holds why)
// Every state store advances its counter; the GUI reacts once per counter change.
// Tile reads (get_tms, get_iq) are synchronous on the caller's thread.
//
// Lock order: collections_mutex before loaded_mutex; load_state_mutex and tags_mutex are
// held alone.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "client/backends/collection_refusals.h"
#include "client/backends/collection_roi.h"
#include "client/backends/tag.h"
#include "common/login.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// Collection id (basename) to collection, in byte-wise id order.
using CollectionMap = std::map<std::string, std::shared_ptr<TelCollection>>;
// Tag uuid to tag.
using TagMap = std::map<std::string, std::shared_ptr<Tag>>;
// Collection id to that collection's tags.
using CollectionTagMap = std::map<std::string, TagMap>;

class BaseBackendClient {
public:
    enum QueryState : std::int32_t { kQueryIdle = 0, kQueryRunning = 1, kQueryDone = 2, kQueryFailed = 3 };
    enum LoadState : std::int32_t { kLoadIdle = 0, kLoading = 1, kLoadFinished = 2, kLoadFailed = 3 };

    BaseBackendClient(std::shared_ptr<BaseAuthenticator> authenticator, std::int32_t provider_kind);
    // A concrete destructor calls request_stop and joins its workers before the members go.
    virtual ~BaseBackendClient() = default;
    BaseBackendClient(const BaseBackendClient&) = delete;
    BaseBackendClient& operator=(const BaseBackendClient&) = delete;

    virtual Provider provider() const = 0;
    // Whether the collection details are checked against the central hash. Tile indexes and
    // tiles are checked against the digests the collection holds whatever the setting.
    virtual bool check_hashes() const = 0;
    // 0 none, 1 verified TLS, 2 TLS with a certificate of its own.
    virtual int ssl_mode() const = 0;
    // Requests a new listing and returns at once; refused while one runs or after request_stop.
    virtual void query_tmcs() = 0;
    // Fills `bytes` with one tile's bytes; leaves it empty when the tile cannot be read or its
    // digest differs from the entry's. A collection that is not loaded throws
    // std::out_of_range (clients that look it up among the loaded ones).
    virtual void get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                         std::vector<std::uint8_t>& bytes) = 0;
    virtual void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                        std::vector<std::uint8_t>& bytes) = 0;
    // Waits for the current load worker, if any; fails when called from that worker.
    virtual void join_load_collection_worker() = 0;
    // Stores the tag in the backend and records it in the tags; false (logged) when the
    // backend could not store it.
    virtual bool save_tag(std::shared_ptr<Tag> tag) = 0;

    std::string get_label() const;
    // Rebuilds the label: provider glyph, [transport glyph,] hash glyph, name. Called once
    // by each concrete constructor.
    void update_label();

    bool is_enabled() const { return enabled.load(); }
    void set_enabled(bool value) { enabled.store(value); }

    // With `changes`, hands over the number of state changes since the previous such call.
    std::int32_t get_query_state(std::int32_t* changes = nullptr);
    std::string get_query_error() const;
    // Marks the listing done (state 2) and returns the previous state.
    std::int32_t set_query_done();
    std::int32_t get_load_state(std::int32_t* changes = nullptr);

    // Copies taken under the lock: a later listing or tag may change the client's own maps.
    CollectionMap get_collections() const;
    std::set<std::string> get_invalid_files() const;
    // Why each of them was refused.
    CollectionRefusals get_refusals() const;
    void clear_invalid_files();
    // The listed collection's enableIQ; false (with a warning) when it is not listed.
    bool iq_enabled(const std::string& collection_id) const;

    // Accepts a load request (and starts the load worker) or refuses it, returning false.
    bool load_collection(std::shared_ptr<CollectionROI> roi);
    // The oldest finished load request, left in the queue; false when the queue is empty.
    bool peek_loaded_roi(std::shared_ptr<CollectionROI>& roi);
    // Removes the oldest finished request; nothing when the queue is empty.
    void pop_loaded_roi();
    // These throw std::out_of_range "invalid map<K, T> key" for an id that is not loaded
    // (and get_iq_metadata for one loaded without IQ data).
    std::shared_ptr<TelCollection> get_loaded_collection(const std::string& collection_id) const;
    std::shared_ptr<TelMetadatumSet> get_metadata(const std::string& collection_id) const;
    std::shared_ptr<IQMetadatumSet> get_iq_metadata(const std::string& collection_id) const;
    void unload_collection(const std::string& collection_id);

    // The collection's tags (an empty entry is made for a collection without any).
    TagMap get_tags(const std::string& collection_id);
    CollectionTagMap get_all_tags() const;

    void request_stop() { stop_requested.exchange(true); }
    bool is_stop_requested() const { return stop_requested.load(); }

protected:
    // Starts a new load worker thread running load_collection_worker with the request.
    virtual void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) = 0;
    virtual void load_collection_worker(std::shared_ptr<CollectionROI> roi) = 0;

    // Listing passes: run_query_pass runs one pass body on the worker, ends it with state 2,
    // or with state 3 and the text of any exception the body lets escape.
    void begin_query();  // reset the counter, then state 1
    void run_query_pass(const std::function<void()>& body);
    void end_query_pass(bool succeeded, const std::string& error);
    // Replaces the listed collections (and the invalid files) in one critical section.
    void replace_collections(CollectionMap listed, CollectionRefusals refused);
    // The refused collections alone, under collections_mutex.
    void replace_refusals(CollectionRefusals refused);
    void store_refusals_locked(CollectionRefusals refused);

    // Load worker bodies run through run_load: an exception escaping the body fails the load
    // with its text. finish_load publishes a successful load; fail_load ends a failed one:
    // error text set, id removed from the loaded maps so it can be reopened, request
    // queued for the GUI, state 3.
    void run_load(const std::shared_ptr<CollectionROI>& roi, const std::function<void()>& body);
    void finish_load(const std::shared_ptr<CollectionROI>& roi, std::shared_ptr<TelCollection> collection,
                     std::shared_ptr<TelMetadatumSet> tiles, std::shared_ptr<IQMetadatumSet> iq_tiles);
    void fail_load(const std::shared_ptr<CollectionROI>& roi, const std::string& error);
    void store_load_state(std::int32_t state);

    // Records a tag under its collection.
    void record_tag(const std::shared_ptr<Tag>& tag);

public:
    const std::shared_ptr<BaseAuthenticator> authenticator;
    const std::string name;
    std::shared_ptr<spdlog::logger> logger;  // a silent logger until the concrete client sets its own
    std::atomic<bool> enabled{true};
    const std::int32_t provider_kind;

protected:
    std::string label;

    mutable std::mutex collections_mutex;
    CollectionMap collections;
    std::set<std::string> invalid_files;
    CollectionRefusals refusals;

    std::atomic<std::int32_t> query_state{kQueryIdle};
    std::atomic<std::int32_t> query_changes{0};
    mutable std::mutex query_error_mutex;
    std::string query_error;

    std::atomic<std::int32_t> load_state{kLoadIdle};
    std::atomic<std::int32_t> load_changes{0};
    std::mutex load_state_mutex;

    mutable std::mutex loaded_mutex;
    std::map<std::string, std::shared_ptr<TelMetadatumSet>> metadata;
    std::map<std::string, std::shared_ptr<IQMetadatumSet>> iq_metadata;
    CollectionMap loaded_collections;
    std::deque<std::shared_ptr<CollectionROI>> loaded_queue;

    mutable std::mutex tags_mutex;
    CollectionTagMap tags;

    std::atomic<bool> stop_requested{false};
};

// The lookup failure of the loaded maps.
[[noreturn]] void throw_missing_key(const std::string& key);

}  // namespace telmora
