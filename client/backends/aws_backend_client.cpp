/*
 * Serves the public collections with two background threads: one sleeps until a query begins and
 * then scans the collection table, the other is started for each load and fetches that
 * collection's index objects. Both run inside the base class wrappers run_query_pass and run_load,
 * which turn exceptions into states that callers poll. Tile reads run on the caller's thread and
 * need the collection in the loaded map first, because its record supplies the object key. Tags
 * travel the other way, written both as a table item and as a bucket object.
 */
#include "client/backends/aws_backend_client.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "client/backends/fetched_bytes.h"
#include "client/backends/tag_item.h"
#include "common/logging.h"
#include "common/storage/hashing.h"
#include "common/storage/hex.h"
#include "common/storage/metadata_bytes.h"

namespace telmora {

namespace {

// A null pointer and an authenticator of another type both give a null cast result, so the
// constructor throws from its initializer list, before a thread exists.
std::shared_ptr<AnonAwsAuthenticator> anonymous(const std::shared_ptr<BaseAuthenticator>& authenticator) {
    auto anon = std::dynamic_pointer_cast<AnonAwsAuthenticator>(authenticator);
    if (!anon) throw std::runtime_error("DEVELOPER ERROR. Anonymous authenticator cast failed");
    return anon;
}

// A std::runtime_error from the child lookup is not passed on; the parent's name is looked up
// instead, so a backend can still be built when its own child logger cannot be had.
std::shared_ptr<spdlog::logger> child_logger(const std::string& parent, const std::string& child) {
    try {
        return get_child_logger(parent, child);
    } catch (const std::runtime_error&) {
        return named_logger_or_silent(parent);
    }
}

// A recorded digest that is not 64 hex characters never matches.
bool digest_matches(const std::vector<std::uint8_t>& bytes, const std::string& expected_hex, std::string& actual_hex) {
    Bytes32 digest{};
    blake3_hash(bytes.data(), bytes.size(), digest);
    // Filled before the expected text is examined, so the caller can log the computed digest even
    // when the recorded one is malformed.
    actual_hex = bytes32_to_hex(digest);
    Bytes32 expected{};
    // The length is tested first: an empty or 63-character text is refused without being parsed.
    if (expected_hex.size() != 64 || !hex_to_bytes32(expected_hex, expected)) return false;
    return hash_differs(digest, expected) == 0;
}

}  // namespace

// Members are initialised in the order the class declares them. bucket comes before
// anon_authenticator there, so it has to cast the argument itself, while the two table names come
// later and can use the member. The argument is copied rather than moved because it is read
// several times.
AwsBackendClient::AwsBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_)
    : BaseBackendClient(authenticator_, static_cast<std::int32_t>(Provider::AWS)),
      bucket(anonymous(authenticator_)->settings().public_collection_bucket),
      anon_authenticator(anonymous(authenticator_)),
      tmc_table(anon_authenticator->settings().tmc_table),
      collections_table(anon_authenticator->settings().collections_table) {
    // Replaces the base class's placeholder logger, and must do so before the thread starts, since
    // the worker logs at once.
    logger = child_logger("AwsBackend", name);
    logger->debug("AwsBackendClient constructor");
    // The label depends on virtual methods, which reach this class's overrides here but would not
    // from the base constructor.
    update_label();
    // Started last, so the worker finds the logger, the mutex and the condition variable ready.
    query_thread = std::thread([this] { query_tmcs_worker(); });
}

// Stops before it wakes, and wakes before it joins, so the query worker finds the stop request
// when it runs again. Both threads use this object's members and must end before those are
// destroyed; a load in progress is waited for, not cut short.
AwsBackendClient::~AwsBackendClient() {
    logger->debug("AwsBackendClient destructor");
    request_stop();
    query_cv.notify_all();
    if (query_thread.joinable()) query_thread.join();
    join_load_collection_worker();
    logger->debug("AwsBackendClient destructor complete");
}

// Only marks the query as running and wakes the worker; the result shows up later in the query
// state. A call made while a query runs starts no second one.
void AwsBackendClient::query_tmcs() {
    logger->debug("query_tmcs");
    if (stop_requested.load()) {
        logger->debug("query_tmcs stop requested");
        return;
    }
    {
        std::lock_guard lock(query_mutex);
        if (query_state.load() == kQueryRunning) {
            logger->debug("query_tmcs already in progress");
            return;
        }
        // The state changes under the mutex the worker holds while testing it, so the change
        // cannot slip in between that test and the wait.
        begin_query();
    }
    query_cv.notify_one();
}

// One thread serves every query. A pass ends with the state done or failed, which sends the loop
// back to waiting, so a failed listing does not end the thread.
void AwsBackendClient::query_tmcs_worker() {
    logger->debug("query_tmcs_worker");
    while (!stop_requested.load()) {
        {
            std::unique_lock lock(query_mutex);
            // Testing the state again after each wake-up keeps a timeout or a spurious wake-up
            // from starting a pass.
            while (query_state.load() != kQueryRunning) {
                // The destructor notifies without holding query_mutex, so its notification can
                // fall between the test and the wait. The one-second limit bounds how long the
                // stop then goes unnoticed.
                query_cv.wait_for(lock, std::chrono::seconds(1));
                if (stop_requested.load()) return;
            }
        }
        logger->debug("query_tmcs_worker in progress");
        // The lock is released by now, so query_tmcs can see the running state during a slow scan
        // and return instead of blocking.
        run_query_pass([this] { listing_pass(); });
    }
}

// Reports failure by throwing; run_query_pass records the text. The new list is stored only at the
// end, so a failed scan leaves the previous one in place.
void AwsBackendClient::listing_pass() {
    const auto dynamodb = anon_authenticator->get_dynamodb_client();
    if (!dynamodb) throw std::runtime_error("Not logged in");
    cloud::ScanRequest request;
    request.table = tmc_table;
    // Format version 2 and later; one page of at most 100 items, as the table is small.
    request.filter_expression = "#v >= :v";
    request.expression_attribute_names = {{"#v", "version"}};
    // The value is written as text but typed as a number, so the comparison is numeric: version 10
    // passes, while as strings "10" would sort before "2".
    request.expression_attribute_values = {{":v", make_attribute(AttributeValue::number("2"))}};
    request.limit = 100;
    const auto page = dynamodb->scan(request);
    if (!page) {
        const std::string message = page.error().describe();
        logger->error("query_tmcs_worker scan failed: {}", message);
        throw std::runtime_error(message);
    }
    logger->debug("query_tmcs_worker found {} items", page.value().items.size());
    CollectionMap listed;
    for (const auto& item : page.value().items) {
        logger->debug("Processing a TMC..");
        // Each item has its own try block, so one that cannot be parsed is logged and skipped
        // while the others are still listed.
        try {
            auto collection = std::make_shared<TelCollection>(item);
            logger->debug("Item: {}", collection->to_string());
            // The basename is the id that load_collection looks up. A later item with the same
            // basename replaces the earlier one.
            listed[collection->get_basename()] = std::move(collection);
        } catch (const std::exception& e) {
            logger->error("Skipping a collection item of {}: {}", tmc_table, e.what());
        }
    }
    // Swaps the whole list at once; the empty second argument clears earlier refusals.
    replace_collections(std::move(listed), {});
    logger->debug("query_tmcs_worker done");
}

// The previous thread must have been joined, as load_collection does just before this call:
// assigning to a std::thread that is still joinable terminates the program. The lambda holds its
// own copy of roi, which keeps the request alive for the worker.
void AwsBackendClient::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    logger->debug("load_collection: starting worker");
    {
        std::lock_guard lock(load_thread_mutex);
        load_thread = std::thread([this, roi] { load_collection_worker(roi); });
    }
    logger->debug("load_collection: done");
}

void AwsBackendClient::join_load_collection_worker() {
    std::lock_guard lock(load_thread_mutex);
    // Before the first load, and after an earlier join, there is no thread to wait for.
    if (load_thread.joinable()) load_thread.join();
}

// Failure takes two paths. A missing client or a failed request throws, and run_load reports it; a
// digest mismatch is reported here and returns false. The caller must then simply return, or the
// request would be queued twice.
bool AwsBackendClient::fetch_index(const std::shared_ptr<CollectionROI>& roi, const std::string& key,
                                   const std::string& expected, const char* mismatch_text,
                                   std::vector<std::uint8_t>& bytes) {
    const auto s3 = anon_authenticator->get_s3_client();
    if (!s3) throw std::runtime_error("Not logged in");
    const auto object = s3->get_object(bucket, key);
    if (!object) {
        // The last three characters are the kind of index, "tmm" or "iqm" for the keys used here.
        logger->error("Error getting {} for {}/{}: {} {}", key.substr(key.size() - 3), bucket, key,
                      object.error().code, object.error().message);
        throw std::runtime_error(fmt::format("Could not fetch {}/{}: {}", bucket, key, object.error().describe()));
    }
    const std::string& body = object.value().body;
    // Replaces whatever the buffer held, so one buffer can serve both indexes in turn.
    bytes.assign(body.begin(), body.end());
    std::string actual;
    if (check_hashes() && !digest_matches(bytes, expected, actual)) {
        wipe(bytes);
        logger->error("Hash mismatch for {} during load_collection_worker. {} vs {}", key, actual, expected);
        fail_load(roi, mismatch_text);
        return false;
    }
    return true;
}

// Runs on load_thread. The collection becomes usable only through finish_load at the end, after
// each index it needs has been fetched and parsed, so a failure on the way publishes no partial
// result.
void AwsBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    run_load(roi, [this, &roi] {
        logger->debug("load_collection_worker");
        std::shared_ptr<TelCollection> collection;
        {
            // Only the shared pointer is copied under the lock. The slow fetches run without it,
            // and a new listing may replace the map without disturbing this load.
            std::lock_guard lock(collections_mutex);
            const auto it = collections.find(roi->collection_id);
            if (it != collections.end()) collection = it->second;
        }
        // load_collection found the id earlier, but a listing may have dropped it since.
        if (!collection || !collection->metadata) {
            throw std::runtime_error(fmt::format(
                "Collection {} is no longer listed by {}. Refresh the list and open it again.", roi->collection_id, name));
        }
        const auto& record = *collection->metadata;
        if (record.provider != Provider::AWS) {
            logger->error("load_collection_worker: provider is not aws");
            throw std::runtime_error(fmt::format("Collection {} is served by {}, not by the public backend",
                                                 roi->collection_id, provider_to_string(record.provider)));
        }
        const std::string basename = record.basename;
        logger->info("load_collection_worker: found basename: {}", basename);

        std::vector<std::uint8_t> bytes;
        if (!fetch_index(roi, basename + ".tmm", record.tmmHash,
                         "Hash mismatch for .tmm file. This could be due to a corrupted file or a bug in the code. "
                         "Please report this error to the developers.",
                         bytes)) {
            return;
        }
        logger->info("set_collection_worker: got tmm");
        auto tiles = load_collection_tmm(bytes, record, basename + ".tmm", true);

        // Stays null when the record has no IQ data, which tells finish_load to drop any IQ index
        // kept under this id.
        std::shared_ptr<IQMetadatumSet> iq_tiles;
        if (record.enableIQ) {
            if (!fetch_index(roi, basename + ".iqm", record.iqmHash,
                             "Hash mismatch for .iqm file. This could be from a corrupt file or a bug in the code. "
                             "Please report this error to the developers.",
                             bytes)) {
                return;
            }
            logger->info("set_collection_worker: got iqm");
            iq_tiles = load_collection_iqm(bytes, record, basename + ".iqm", true);
        }
        logger->debug("Read {} metadatum entries", tiles->size());
        finish_load(roi, collection, std::move(tiles), std::move(iq_tiles));
    });
}

// The early returns leave the buffer untouched. Both callers clear it first, so an empty buffer
// after a failed request means that no data came.
template <typename Metadatum>
void AwsBackendClient::read_tile(const char* what, const std::string& collection_id,
                                 const std::shared_ptr<Metadatum>& metadatum, const std::string& key,
                                 std::vector<std::uint8_t>& bytes) {
    logger->debug("{}: {} {} {}", what, bucket, key, metadatum->key_string());
    // A tile of no bytes needs no request.
    if (metadatum->sizeBytes == 0) return;
    const auto s3 = anon_authenticator->get_s3_client();
    if (!s3) return;
    const auto object = s3->get_object(bucket, key, cloud::ByteRange{metadatum->startBytes, metadatum->sizeBytes});
    if (!object) {
        logger->error("{}: error getting data from {}/{}: {}", what, bucket, key, object.error().describe());
        return;
    }
    const std::string& body = object.value().body;
    // A range reaching past the end of an object can be answered with fewer bytes, and a server
    // that ignores the range sends the whole object; both are refused here.
    if (body.size() != metadatum->sizeBytes) {
        logger->error("{}: {}/{} sent {} bytes for a tile of {}", what, bucket, key, body.size(), metadatum->sizeBytes);
        return;
    }
    bytes.assign(body.begin(), body.end());
    if (check_hashes()) tile_hash_matches(bytes, metadatum->hash, *logger, what, collection_id, metadatum->key_string());
}

void AwsBackendClient::get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                               std::vector<std::uint8_t>& bytes) {
    // Cleared before anything can fail, so bytes of an earlier tile are not taken for this one.
    bytes.clear();
    // Throws std::out_of_range for a collection that is not loaded, even when metadatum is null,
    // because the lookup comes first.
    const auto collection = get_loaded_collection(collection_id);
    if (!metadatum) return;
    if (!collection->metadata || collection->metadata->provider != Provider::AWS) {
        logger->error("get_tms: provider is not aws");
        return;
    }
    // Basename "abc" and file 3 give the key "abc-3.tms".
    const std::string key = fmt::format("{}-{}.tms", collection->metadata->basename, metadatum->file);
    read_tile("get_tms", collection_id, metadatum, key, bytes);
}

// Follows the same path as get_tms, including the exception for a collection that is not loaded,
// but reads from the ".iqs" objects.
void AwsBackendClient::get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                              std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    const auto collection = get_loaded_collection(collection_id);
    if (!metadatum) return;
    if (!collection->metadata || collection->metadata->provider != Provider::AWS) {
        logger->error("get_iq: provider is not aws");
        return;
    }
    const std::string key = fmt::format("{}-{}.iqs", collection->metadata->basename, metadatum->file);
    read_tile("get_iq", collection_id, metadatum, key, bytes);
}

bool AwsBackendClient::put_tag_item(const Tag& tag, const std::string& table, const std::string& call,
                                    const char* success_text) {
    cloud::PutItemRequest request;
    request.table = table;
    // The item is built before a client is asked for, so a tag with a NaN or infinite bound is
    // refused without a request; the table's number type cannot hold such values.
    if (!tag_to_item(request.item, tag)) {
        logger->error("{} failed: tag {} has a region bound that is not a finite number", call, tag.uuid);
        return false;
    }
    const auto dynamodb = anon_authenticator->get_dynamodb_client();
    if (!dynamodb) {
        logger->error("{} failed: not logged in", call);
        return false;
    }
    const auto stored = dynamodb->put_item(request);
    if (!stored) {
        logger->error("{} failed: {}", call, stored.error().describe());
        return false;
    }
    logger->debug("{}", success_text);
    return true;
}

bool AwsBackendClient::put_tag_object(const Tag& tag) {
    const std::string& bucket_name = anon_authenticator->settings().log_bucket;
    std::string key;
    try {
        // The key is built from the tag's own fields, and a tag that yields no valid name ends
        // here as false instead of an exception.
        key = tag_file_name("tags", tag.collect_id, tag);
    } catch (const std::invalid_argument& e) {
        logger->error("Error putting a tag object to bucket {}: {}", bucket_name, e.what());
        return false;
    }
    const auto s3 = anon_authenticator->get_s3_client();
    if (!s3) {
        logger->error("Error putting object {} to bucket {}: not logged in", key, bucket_name);
        return false;
    }
    const std::vector<std::uint8_t> bytes = tag.encode_tag();
    const auto put = s3->put_object(bucket_name, key, std::string(bytes.begin(), bytes.end()));
    if (!put) {
        logger->error("Error putting object {} to bucket {}: {}", key, bucket_name, put.error().describe());
        return false;
    }
    logger->debug("Successfully put object {} to bucket {}", key, bucket_name);
    return true;
}

bool AwsBackendClient::save_tag(std::shared_ptr<Tag> tag) {
    if (!tag) return false;
    const bool item = put_tag_item(*tag, anon_authenticator->settings().tag_table, "AwsBackendClient::save_tag",
                                   "AwsBackendClient::save_tag success");
    // Attempted even when the item failed, and nothing is rolled back: after a false result one of
    // the two copies may exist. The tag joins the in-memory tags only when both writes succeeded.
    const bool object = put_tag_object(*tag);
    if (!item || !object) return false;
    record_tag(tag);
    return true;
}

// Shares the bucket and key scheme with save_tag, so the object of a tag saved both ways is
// written to the same key twice.
bool AwsBackendClient::save_external_tag(const std::shared_ptr<Tag>& tag) {
    if (!tag) return false;
    const bool item = put_tag_item(*tag, anon_authenticator->settings().external_tag_table,
                                   "AwsBackendClient::save_external_tag to db",
                                   "AwsBackendClient::save_external_tag to db success");
    const bool object = put_tag_object(*tag);
    return item && object;
}

std::string AwsBackendClient::get_username() {
    return anon_authenticator->username();
}

// Every handled failure returns an empty string, so callers cannot tell a missing record from a
// failed lookup; only the log does.
std::string AwsBackendClient::query_central_hash(const std::string& uuid, const std::string& collection_id) {
    const auto dynamodb = anon_authenticator->get_dynamodb_client();
    if (!dynamodb) {
        logger->error("Failed to query local collection hash");
        return {};
    }
    cloud::GetItemRequest request;
    request.table = collections_table;
    // The lookup names both key attributes, so a uuid recorded under another collection_id is not
    // found.
    request.key = {{"uuid", make_attribute(AttributeValue::string(uuid))},
                   {"collection_id", make_attribute(AttributeValue::string(collection_id))}};
    const auto item = dynamodb->get_item(request);
    if (!item) {
        logger->debug("Failed to query local collection hash, table {}, uuid {}. {}", collections_table, uuid,
                      item.error().describe());
        logger->error("Failed to query local collection hash");
        return {};
    }
    // A request can succeed and still find no item, which is separate from the error handled
    // above.
    if (!item.value() || item.value()->empty()) {
        logger->error("Failed find {} in {}", uuid, collections_table);
        return {};
    }
    const auto found = item.value()->find("plain_tmc_hash");
    // The attribute must be present, non-null and of string type before as_string is called.
    if (found == item.value()->end() || !found->second || found->second->type() != AttributeValue::Type::S) {
        logger->error("{} uuid {} missing plain_tmc_hash field", collections_table, uuid);
        return {};
    }
    return found->second->as_string();
}

}  // namespace telmora
