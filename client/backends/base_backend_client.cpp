/*
 * Keeps the state a backend shares with its callers: listed and loaded collections, tile indexes,
 * tags, and the progress of queries and loads. A derived backend does the listing and fetching on
 * its own threads and reports through run_query_pass and run_load. load_collection reserves the
 * id, joins the previous worker and starts the next, which ends in finish_load or fail_load;
 * either way the request waits in loaded_queue. Maps are read under a mutex and handed out as
 * copies or shared pointers, while states are atomics paired with change counters.
 */
#include "client/backends/base_backend_client.h"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/gui/icons.h"

namespace telmora {

void throw_missing_key(const std::string& key) {
    throw std::out_of_range(fmt::format("invalid map<K, T> key ({})", key));
}

namespace {

// The caller must hold the map's mutex. The shared pointer is returned by value, so the object
// outlives a later unload.
template <typename Map>
typename Map::mapped_type find_loaded(const Map& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end()) throw_missing_key(key);
    return it->second;
}

// The numbers are Provider values, so a new provider shows "?" until it has a case here.
const char* provider_glyph(std::int32_t provider) {
    switch (provider) {
        case 0: return icons::dev;
        case 1: return icons::folder;
        case 2: return icons::cloud;
        case 3: return icons::server;
        default: return "?";
    }
}

const char* transport_glyph(int ssl_mode) {
    switch (ssl_mode) {
        case 0: return icons::lock_open;
        case 1: return icons::lock;
        case 2: return icons::certificate;
        default: return "?";
    }
}

}  // namespace

BaseBackendClient::BaseBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_, std::int32_t provider_kind_)
    : authenticator(std::move(authenticator_)),
      name(authenticator ? authenticator->name : std::string()),
      logger(std::make_shared<spdlog::logger>("backend")),
      provider_kind(provider_kind_) {}

std::string BaseBackendClient::get_label() const {
    return label;
}

// Calls virtual methods, so it belongs in the derived constructor or later. The transport glyph
// appears only for HTTP backends.
void BaseBackendClient::update_label() {
    const auto kind = static_cast<std::int32_t>(provider());
    std::string text = provider_glyph(kind);
    text += " ";
    if (kind == static_cast<std::int32_t>(Provider::HTTP)) {
        text += transport_glyph(ssl_mode());
        text += " ";
    }
    text += check_hashes() ? icons::check : icons::xmark;
    text += " ";
    text += name;
    label = std::move(text);
}

std::int32_t BaseBackendClient::get_query_state(std::int32_t* changes) {
    // Reading and resetting in one atomic step reports each change once. The writer sets the state
    // before counting, so a non-zero count comes with a state at least that new. Passing null
    // leaves the count for the next call.
    if (changes != nullptr) *changes = query_changes.exchange(0);
    return query_state.load();
}

std::string BaseBackendClient::get_query_error() const {
    std::lock_guard lock(query_error_mutex);
    return query_error;
}

std::int32_t BaseBackendClient::set_query_done() {
    // Returns the state that was replaced, so the caller learns what it acknowledged.
    return query_state.exchange(kQueryDone);
}

std::int32_t BaseBackendClient::get_load_state(std::int32_t* changes) {
    if (changes != nullptr) *changes = load_changes.exchange(0);
    return load_state.load();
}

CollectionMap BaseBackendClient::get_collections() const {
    std::lock_guard lock(collections_mutex);
    return collections;
}

std::set<std::string> BaseBackendClient::get_invalid_files() const {
    std::lock_guard lock(collections_mutex);
    return invalid_files;
}

CollectionRefusals BaseBackendClient::get_refusals() const {
    std::lock_guard lock(collections_mutex);
    return refusals;
}

void BaseBackendClient::clear_invalid_files() {
    std::lock_guard lock(collections_mutex);
    invalid_files.clear();
    refusals.clear();
}

// Looks among the listed collections, not the loaded ones; an unknown id counts as having no IQ.
bool BaseBackendClient::iq_enabled(const std::string& collection_id) const {
    std::lock_guard lock(collections_mutex);
    const auto it = collections.find(collection_id);
    if (it == collections.end() || !it->second || !it->second->metadata) {
        logger->warn("iq_enabled: unable to find tmc");
        return false;
    }
    return it->second->metadata->enableIQ;
}

// True means only that a worker was started; the outcome arrives through loaded_queue and the load
// state. A refused request is not queued.
bool BaseBackendClient::load_collection(std::shared_ptr<CollectionROI> roi) {
    if (stop_requested.load()) {
        logger->debug("load_collection: request_stop");
        return false;
    }
    if (!roi) return false;
    {
        std::lock_guard lock(load_state_mutex);
        // Test and change share one lock, so two callers cannot both start a load.
        if (load_state.load() == kLoading) {
            logger->warn("load_collection: load_collection_worker is already running");
            return false;
        }
        store_load_state(kLoading);
    }
    {
        // Code that needs both mutexes must take them in this order, or two threads could
        // deadlock.
        std::lock_guard collections_lock(collections_mutex);
        std::lock_guard loaded_lock(loaded_mutex);
        const auto listed = collections.find(roi->collection_id);
        if (listed == collections.end()) {
            logger->warn("load_collection: unable to find tmc");
            // Leaves kLoading again, otherwise each later load would be refused as already
            // running.
            store_load_state(kLoadFinished);
            return false;
        }
        if (loaded_collections.count(roi->collection_id) != 0) {
            logger->warn("load_collection: tmc already loaded");
            store_load_state(kLoadFinished);
            return false;
        }
        // Reserves the id before its index arrives. Until finish_load runs, get_loaded_collection
        // succeeds but get_metadata throws for a new id.
        loaded_collections[roi->collection_id] = listed->second;
    }
    logger->debug("load_collection: wait for other threads to finish...");
    // A worker publishes its final state shortly before its thread ends, so the thread may still
    // need joining although the state allows a new load.
    join_load_collection_worker();
    logger->debug("load_collection: other threads finished");
    start_load_collection_worker(std::move(roi));
    return true;
}

// Leaves the request in the queue, so the caller can handle it before calling pop_loaded_roi. An
// empty queue leaves roi unchanged.
bool BaseBackendClient::peek_loaded_roi(std::shared_ptr<CollectionROI>& roi) {
    std::lock_guard lock(loaded_mutex);
    if (loaded_queue.empty()) return false;
    roi = loaded_queue.front();
    return true;
}

void BaseBackendClient::pop_loaded_roi() {
    std::lock_guard lock(loaded_mutex);
    if (!loaded_queue.empty()) loaded_queue.pop_front();
}

std::shared_ptr<TelCollection> BaseBackendClient::get_loaded_collection(const std::string& collection_id) const {
    std::lock_guard lock(loaded_mutex);
    return find_loaded(loaded_collections, collection_id);
}

std::shared_ptr<TelMetadatumSet> BaseBackendClient::get_metadata(const std::string& collection_id) const {
    std::lock_guard lock(loaded_mutex);
    return find_loaded(metadata, collection_id);
}

std::shared_ptr<IQMetadatumSet> BaseBackendClient::get_iq_metadata(const std::string& collection_id) const {
    std::lock_guard lock(loaded_mutex);
    return find_loaded(iq_metadata, collection_id);
}

// Pointers handed out earlier stay valid; an id that is not loaded is ignored.
void BaseBackendClient::unload_collection(const std::string& collection_id) {
    std::lock_guard lock(loaded_mutex);
    metadata.erase(collection_id);
    iq_metadata.erase(collection_id);
    loaded_collections.erase(collection_id);
}

TagMap BaseBackendClient::get_tags(const std::string& collection_id) {
    std::lock_guard lock(tags_mutex);
    // Indexing creates an empty entry for an unknown id, which is why this method is not const.
    return tags[collection_id];
}

CollectionTagMap BaseBackendClient::get_all_tags() const {
    std::lock_guard lock(tags_mutex);
    return tags;
}

void BaseBackendClient::begin_query() {
    // Drops counts of earlier passes, so the next change seen belongs to this query.
    query_changes.store(0);
    query_state.exchange(kQueryRunning);
}

// Catches everything because an exception leaving a thread's function would terminate the program.
void BaseBackendClient::run_query_pass(const std::function<void()>& body) {
    try {
        body();
        end_query_pass(true, {});
    } catch (const std::exception& e) {
        end_query_pass(false, e.what());
    } catch (...) {
        end_query_pass(false, "unknown error while listing collections");
    }
}

void BaseBackendClient::end_query_pass(bool succeeded, const std::string& error) {
    if (!succeeded) {
        logger->error("Listing failed: {}", error);
        std::lock_guard lock(query_error_mutex);
        // Stored before the state changes, so whoever sees kQueryFailed finds its text. Success
        // does not clear it, so read it only with that state.
        query_error = error;
    }
    query_state.exchange(succeeded ? kQueryDone : kQueryFailed);
    query_changes.fetch_add(1);
}

void BaseBackendClient::replace_collections(CollectionMap listed, CollectionRefusals refused) {
    std::lock_guard lock(collections_mutex);
    collections = std::move(listed);
    store_refusals_locked(std::move(refused));
}

void BaseBackendClient::replace_refusals(CollectionRefusals refused) {
    std::lock_guard lock(collections_mutex);
    store_refusals_locked(std::move(refused));
}

// The caller must already hold collections_mutex, which cannot be locked twice by one thread.
// Names are copied out before the map is moved.
void BaseBackendClient::store_refusals_locked(CollectionRefusals refused) {
    invalid_files.clear();
    for (const auto& entry : refused) invalid_files.insert(entry.first);
    refusals = std::move(refused);
}

// A normal return is not reported here: the body must itself have called finish_load or fail_load.
void BaseBackendClient::run_load(const std::shared_ptr<CollectionROI>& roi, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        fail_load(roi, e.what());
    } catch (...) {
        fail_load(roi, "unknown error while loading the collection");
    }
}

void BaseBackendClient::finish_load(const std::shared_ptr<CollectionROI>& roi,
                                    std::shared_ptr<TelCollection> collection,
                                    std::shared_ptr<TelMetadatumSet> tiles,
                                    std::shared_ptr<IQMetadatumSet> iq_tiles) {
    {
        std::lock_guard lock(loaded_mutex);
        const auto& id = roi->collection_id;
        loaded_collections[id] = std::move(collection);
        // A null index becomes an empty set, so get_metadata does not return null for a loaded
        // collection.
        metadata[id] = tiles ? std::move(tiles) : std::make_shared<TelMetadatumSet>();
        if (iq_tiles) {
            iq_metadata[id] = std::move(iq_tiles);
        } else {
            iq_metadata.erase(id);
        }
        // Queued under the same lock that fills the maps, so a request taken from the queue finds
        // its data.
        loaded_queue.push_back(roi);
    }
    std::lock_guard lock(load_state_mutex);
    store_load_state(kLoadFinished);
}

void BaseBackendClient::fail_load(const std::shared_ptr<CollectionROI>& roi, const std::string& error) {
    logger->error("Failed to load collection {}: {}", roi->collection_id, error);
    // Set before queueing, so the consumer sees the error, and its text is never empty.
    roi->set_error(error.empty() ? std::string("loading the collection failed") : error);
    {
        std::lock_guard lock(loaded_mutex);
        metadata.erase(roi->collection_id);
        iq_metadata.erase(roi->collection_id);
        // Undoes the reservation made by load_collection, so the same id can be tried again.
        loaded_collections.erase(roi->collection_id);
        loaded_queue.push_back(roi);
    }
    std::lock_guard lock(load_state_mutex);
    store_load_state(kLoadFailed);
}

// Counts every store: a load that runs to its end adds 2, one for kLoading and one for the result.
void BaseBackendClient::store_load_state(std::int32_t state) {
    load_state.exchange(state);
    load_changes.fetch_add(1);
}

void BaseBackendClient::record_tag(const std::shared_ptr<Tag>& tag) {
    if (!tag) return;
    std::lock_guard lock(tags_mutex);
    // Saving a tag again under the same uuid replaces the earlier entry.
    tags[tag->collect_id][tag->uuid] = tag;
}

}  // namespace telmora
