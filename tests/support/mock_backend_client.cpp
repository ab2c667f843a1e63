/*
 * Plays a backend from memory: the put functions fill content_ and backend_tags_, and listing and
 * load workers copy from there into the base class's state, as a real client would from its
 * service. Each worker first passes its gate, then takes what it needs under content_mutex_, and
 * hands the result to the base class after the lock is released or from within run_load. Tile
 * reads go straight to the stored bytes, but only for a collection that is already loaded.
 * Injected errors are used up by the first worker that meets them.
 */
#include "tests/support/mock_backend_client.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/storage/hashing.h"

namespace telmora::test {

std::shared_ptr<TelCollection> make_test_collection(const std::string& basename, bool enable_iq) {
    auto record = std::make_shared<TMCMetadata>(basename, std::vector<IQFile>{IQFile("a.raw", std::string(32, '0'))},
                                                enable_iq, false, false, 0, 1024, 0, TileSize{64, 32}, 1e6, 1.0);
    record->uuid = generate_uuid();
    record->version = kCollectionFormatVersion;
    record->bounds = Bounds{Range{1.7e9, 1.7e9 + 600.0}, Range{1.4e9, 1.5e9}, Range{-20.0, 40.0}};
    record->compute_derived_texts();
    return std::make_shared<TelCollection>(record);
}

MockBackendClient::MockBackendClient() : MockBackendClient(Settings{}) {}

// The base class is initialised before settings_, so it reads the name and provider before the
// move empties settings.
MockBackendClient::MockBackendClient(Settings settings)
    : BaseBackendClient(std::make_shared<MockAuthenticator>(settings.name), static_cast<std::int32_t>(settings.provider)),
      settings_(std::move(settings)) {
    logger = named_logger_or_silent("Mock");
    update_label();
}

// The order matters: stop is requested first, so that workers let through the gates find it set,
// and the gates are opened before the joins, which would otherwise wait for a held worker. Both
// threads must be joined before their members go, since destroying a joinable std::thread ends the
// program.
MockBackendClient::~MockBackendClient() {
    request_stop();
    listing_gate.release();
    load_gate.release();
    join_listing_worker();
    join_load_collection_worker();
}

void MockBackendClient::query_tmcs() {
    logger->debug("query_tmcs");
    if (stop_requested.load()) {
        logger->debug("query_tmcs stop requested");
        return;
    }
    // Held from the state check to the thread start, so two callers cannot both start a worker.
    std::lock_guard lock(worker_mutex_);
    if (query_state.load() == kQueryRunning) {
        logger->info("query_tmcs already in progress");
        return;
    }
    begin_query();
    // An earlier worker may be finished but not yet joined, and assigning to a joinable
    // std::thread would end the program.
    if (listing_thread_.joinable()) listing_thread_.join();
    // Raised before the thread exists, so the count never misses a worker that is just starting.
    // The thread holds its own shared_ptr to the counter and needs no member of the client to
    // lower it.
    ++*running_workers_;
    listing_thread_ = std::thread([this, running = running_workers_] {
        run_query_pass([this] { listing_pass(); });
        --*running;
    });
}

// Blocks while the worker is held at listing_gate, so a test has to release the gate first.
// query_tmcs waits on the same mutex meanwhile.
void MockBackendClient::join_listing_worker() {
    std::lock_guard lock(worker_mutex_);
    if (listing_thread_.joinable()) listing_thread_.join();
}

// Failures leave as exceptions into run_query_pass, before anything in the client's lists has been
// replaced.
void MockBackendClient::listing_pass() {
    if (!listing_gate.pass(stop_requested)) throw std::runtime_error("listing stopped");
    CollectionMap listed;
    std::vector<std::shared_ptr<Tag>> listed_tags;
    {
        std::lock_guard lock(content_mutex_);
        if (!next_listing_error_.empty()) {
            const std::string error = std::move(next_listing_error_);
            // A moved-from string has no guaranteed content, so it is cleared explicitly; the
            // failure then happens once and the next listing goes through.
            next_listing_error_.clear();
            throw std::runtime_error(error);
        }
        for (const auto& [id, content] : content_) {
            // An entry may hold tiles but no collection, when put_tile came before put_collection;
            // such an entry is not listed.
            if (content.collection) listed[id] = content.collection;
        }
        listed_tags = backend_tags_;
    }
    replace_collections(std::move(listed), {});
    for (const auto& tag : listed_tags) record_tag(tag);
}

// An earlier load thread must have been joined before this call, because assigning over a joinable
// std::thread ends the program.
void MockBackendClient::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    std::lock_guard lock(load_thread_mutex_);
    ++*running_workers_;
    load_thread_ = std::thread([this, roi, running = running_workers_] {
        load_collection_worker(roi);
        --*running;
    });
}

void MockBackendClient::join_load_collection_worker() {
    std::lock_guard lock(load_thread_mutex_);
    if (load_thread_.joinable()) load_thread_.join();
}

// Builds the tile index from the backend's content as it stands once the gate opens, so a test can
// change the content while the worker is held. Only index entries are handed on; the bytes stay in
// content_ until get_tms or get_iq asks for them.
void MockBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    run_load(roi, [this, &roi] {
        if (!load_gate.pass(stop_requested)) throw std::runtime_error("load stopped");
        std::shared_ptr<TelCollection> collection;
        auto tiles = std::make_shared<TelMetadatumSet>();
        std::shared_ptr<IQMetadatumSet> iq_tiles;
        {
            std::lock_guard lock(content_mutex_);
            if (!next_load_error_.empty()) {
                const std::string error = std::move(next_load_error_);
                next_load_error_.clear();
                throw std::runtime_error(error);
            }
            const auto it = content_.find(roi->collection_id);
            // Reached when the collection was removed after it had been listed, or when only tiles
            // were ever stored under this id.
            if (it == content_.end() || !it->second.collection) {
                throw std::runtime_error(fmt::format("Collection {} is gone from the backend", roi->collection_id));
            }
            collection = it->second.collection;
            for (const auto& [key, tile] : it->second.tiles) tiles->insert(tile.first);
            // iq_tiles stays null when the record has IQ switched off, even if IQ tiles were
            // stored; with IQ on and none stored it is an empty set.
            if (collection->metadata && collection->metadata->enableIQ) {
                iq_tiles = std::make_shared<IQMetadatumSet>();
                for (const auto& [key, tile] : it->second.iq_tiles) iq_tiles->insert(tile.first);
            }
        }
        finish_load(roi, collection, tiles, iq_tiles);
    });
}

// An empty result stands for every failure that does not throw: content removed since the load, no
// metadatum, no such tile, or a digest that does not match. Clearing bytes first keeps an earlier
// tile's data from showing through.
void MockBackendClient::get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                                std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    get_loaded_collection(collection_id);  // throws for a collection that is not loaded
    // Counted after the loaded check and before the lookup, so a missing tile counts as a read but
    // an unloaded collection does not.
    ++tile_reads_;
    std::lock_guard lock(content_mutex_);
    const auto it = content_.find(collection_id);
    if (it == content_.end() || !metadatum) return;
    const auto tile = it->second.tiles.find(Key{metadatum->ti, metadatum->fi, metadatum->tz, metadatum->fz});
    if (tile == it->second.tiles.end()) {
        logger->error("get_tms: no tile {}", metadatum->key_string());
        return;
    }
    bytes = tile->second.second;
    if (check_hashes()) {
        Bytes32 digest{};
        blake3_hash(bytes.data(), bytes.size(), digest);
        // The fresh digest is compared with the one in the caller's entry. After corrupt_tile the
        // two differ and the result is emptied; with hash checks off the altered bytes are
        // returned.
        if (hash_differs(digest, metadatum->hash)) {
            logger->error("get_tms: hash mismatch for {}", metadatum->key_string());
            bytes.clear();
        }
    }
}

// Follows the same steps and failure rules as get_tms, with its own counter and the IQ tiles' key.
void MockBackendClient::get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                               std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    get_loaded_collection(collection_id);
    ++iq_reads_;
    std::lock_guard lock(content_mutex_);
    const auto it = content_.find(collection_id);
    if (it == content_.end() || !metadatum) return;
    const auto tile = it->second.iq_tiles.find(Key{metadatum->ti, metadatum->fi, metadatum->fes, metadatum->ci});
    if (tile == it->second.iq_tiles.end()) {
        logger->error("get_iq: no tile {}", metadatum->key_string());
        return;
    }
    bytes = tile->second.second;
    if (check_hashes()) {
        Bytes32 digest{};
        blake3_hash(bytes.data(), bytes.size(), digest);
        if (hash_differs(digest, metadatum->hash)) {
            logger->error("get_iq: hash mismatch for {}", metadatum->key_string());
            bytes.clear();
        }
    }
}

bool MockBackendClient::save_tag(std::shared_ptr<Tag> tag) {
    if (!tag || fail_saves_.load()) {
        logger->error("save_tag: the backend refused the tag");
        return false;
    }
    {
        std::lock_guard lock(content_mutex_);
        // Kept on the backend side so that later listings report the tag again; record_tag below
        // makes it known to the client without waiting for a listing.
        backend_tags_.push_back(tag);
    }
    record_tag(tag);
    return true;
}

// The caller must hold content_mutex_ for as long as it uses the reference. An unknown id gets a
// new, empty entry, so tiles may be stored before their collection.
MockBackendClient::Content& MockBackendClient::content_for(const std::string& collection_id) {
    return content_[collection_id];
}

void MockBackendClient::put_collection(std::shared_ptr<TelCollection> collection) {
    // The id is read before the pointer is moved away below; collection must not be null.
    const std::string id = collection->get_basename();
    std::lock_guard lock(content_mutex_);
    content_for(id).collection = std::move(collection);
}

// Drops the stored tiles and the position counter along with the collection, so one put back under
// the same id starts empty.
void MockBackendClient::remove_collection(const std::string& collection_id) {
    std::lock_guard lock(content_mutex_);
    content_.erase(collection_id);
}

std::shared_ptr<TelMetadatum> MockBackendClient::put_tile(const std::string& collection_id, std::int64_t ti,
                                                          std::int64_t fi, std::int64_t tz, std::int64_t fz,
                                                          std::vector<std::uint8_t> bytes) {
    Bytes32 digest{};
    blake3_hash(bytes.data(), bytes.size(), digest);
    std::lock_guard lock(content_mutex_);
    auto& content = content_for(collection_id);
    auto entry = std::make_shared<TelMetadatum>(ti, fi, tz, fz, content.next_start, bytes.size(), 0, digest);
    // Positions run on without gaps: after tiles of 100 and 50 bytes, starting at 0 and 100, the
    // next starts at 150. IQ tiles draw on the same counter. Storing a key again takes a new
    // position and replaces the old entry.
    content.next_start += bytes.size();
    content.tiles[Key{ti, fi, tz, fz}] = {entry, std::move(bytes)};
    return entry;
}

std::shared_ptr<IQMetadatum> MockBackendClient::put_iq_tile(const std::string& collection_id, std::int64_t ti,
                                                            std::int64_t fi, std::int64_t fes, std::int64_t ci,
                                                            std::vector<std::uint8_t> bytes) {
    Bytes32 digest{};
    blake3_hash(bytes.data(), bytes.size(), digest);
    std::lock_guard lock(content_mutex_);
    auto& content = content_for(collection_id);
    auto entry = std::make_shared<IQMetadatum>(ti, fi, fes, ci, content.next_start, bytes.size(), 0, digest);
    content.next_start += bytes.size();
    // The size has to be read above, before bytes is moved into the map.
    content.iq_tiles[Key{ti, fi, fes, ci}] = {entry, std::move(bytes)};
    return entry;
}

// The entry's size and position also stay as they were, even if the new bytes differ in length.
// Throws when the tile was never stored.
void MockBackendClient::corrupt_tile(const std::string& collection_id, const TelMetadatum& entry,
                                     std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(content_mutex_);
    auto& tiles = content_for(collection_id).tiles;
    const auto it = tiles.find(Key{entry.ti, entry.fi, entry.tz, entry.fz});
    if (it == tiles.end()) throw std::out_of_range(fmt::format("No tile {} to corrupt", entry.key_string()));
    it->second.second = std::move(bytes);
}

// Unlike save_tag, this leaves the client unaware of the tag until a listing runs.
void MockBackendClient::put_tag(std::shared_ptr<Tag> tag) {
    std::lock_guard lock(content_mutex_);
    backend_tags_.push_back(std::move(tag));
}

// An empty text means no failure, so passing one cancels a pending error; a second call before the
// listing replaces the first text.
void MockBackendClient::fail_next_listing(const std::string& error) {
    std::lock_guard lock(content_mutex_);
    next_listing_error_ = error;
}

void MockBackendClient::fail_next_load(const std::string& error) {
    std::lock_guard lock(content_mutex_);
    next_load_error_ = error;
}

}  // namespace telmora::test
