/*
 * Reads collections from a web server that offers them as plain files. One query thread lives from
 * construction to destruction and sleeps until query_tmcs sets the running state; its pass scans
 * the listing page, checks the candidates through read_candidate and publishes the accepted ones
 * together. A load request gets a thread of its own, which takes the listed record, fetches the
 * index files that record vouches for and hands them to finish_load. Tile reads run on the
 * caller's thread. worker_mutex_ guards the start of a pass, load_worker_mutex_ the load thread's
 * handle, and stop_requested ends the work between requests.
 */
#include "client/backends/http_backend_client.h"

#include <chrono>
#include <span>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <pthread.h>

#include "client/backends/aws_backend_client.h"
#include "client/backends/fetched_bytes.h"
#include "client/backends/collection_file_names.h"
#include "client/backends/index_size_limit.h"
#include "client/backends/tel_backend.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/storage/hashing.h"
#include "common/storage/metadata_bytes.h"

namespace telmora {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 32 lower-case hex digits: the only ids that may become part of a URL.
bool is_collection_id(const std::string& id) {
    if (id.size() != 32) return false;
    for (const char c : id) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

// 8-4-4-4-12 lower-case hex digits.
bool is_canonical_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i])) return false;
    }
    return true;
}

// A relative CA file is taken from the share directory, as the configuration load does.
std::string resolve_ca_file(const std::string& cacert) {
    // An empty setting stays empty; joined to the share directory it would name the directory
    // itself.
    if (cacert.empty()) return {};
    const std::filesystem::path path(cacert);
    if (path.is_absolute()) return cacert;
    std::filesystem::path share = Config::share_path();
    if (share.empty()) share = get_share_dir();
    return (share / path).string();
}

// Zero and negative settings become 30000 ms, so 0 gives thirty seconds while 1 stays one
// millisecond.
std::int32_t usable_timeout(std::int32_t timeout_ms) { return timeout_ms > 0 ? timeout_ms : 30000; }

std::vector<std::uint8_t> to_bytes(const std::string& body) {
    return std::vector<std::uint8_t>(body.begin(), body.end());
}

// A fetched body seen as bytes, without a copy.
std::span<const std::uint8_t> as_bytes(const std::string& body) {
    return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

// A fetched index file, checked against the digest its collection record holds (an empty
// one vouches for nothing) and against the record's extent by `load`. Null when refused,
// with `error` saying so: "Hash mismatch for .tmm file {file}: ...", or "Failed to parse
// .tmm file: " followed by why for a record the collection cannot hold.
template <typename Load>
auto parse_index(const std::string& body, const std::string& expected_hash, const char* type, const std::string& file,
                 spdlog::logger& logger, std::string& error, Load load) -> decltype(load(as_bytes(body))) {
    const auto bytes = as_bytes(body);
    if (const std::string digest = blake3_hex(bytes.data(), bytes.size()); digest != expected_hash) {
        error = fmt::format("Hash mismatch for {} file {}: it has hash {} but its collection record expects {}", type,
                            file, digest, expected_hash.empty() ? std::string("none") : expected_hash);
        logger.error("{}", error);
        return nullptr;
    }
    try {
        // Only std::runtime_error becomes a refusal here; another exception leaves through the
        // load worker and is turned into a failed load by run_load.
        return load(bytes);
    } catch (const std::runtime_error& e) {
        logger.error("{}", e.what());
        error = fmt::format("Failed to parse {} file: {}", type, e.what());
        return nullptr;
    }
}

}  // namespace

// What one listing pass collects before it is published.
struct HttpBackendClient::Pass {
    CollectionMap accepted;
    CollectionRefusals refused;
    std::string errors;
    bool public_backend_missing = false;
};

HttpBackendClient::HttpBackendClient(std::shared_ptr<BaseAuthenticator> authenticator,
                                     const HttpBackendConfig& config)
    : BaseBackendClient(std::move(authenticator), static_cast<std::int32_t>(Provider::HTTP)),
      base_url_(config.url()),
      ca_file_(config.ssl.cacert),
      verify_host_(config.ssl.enable ? 2 : 0),
      verify_peer_(config.ssl.enable ? 1 : 0),
      check_hashes_(config.check_data_hash),
      timeout_ms_(usable_timeout(config.timeout_ms)) {
    logger = get_child_logger("Http", name);
    enabled.store(config.enable);
    cloud::HttpTransferOptions transfer;
    set_ssl_options(transfer);
    fetcher_ = std::make_unique<HttpFileFetcher>(base_url_, transfer.ca_file, timeout_ms_, &stop_requested);
    update_label();
    // Started last, because the new thread may at once use the logger, the fetcher and the
    // settings assigned above.
    query_worker_ = std::thread([this] { query_tmcs_worker(); });
}

HttpBackendClient::~HttpBackendClient() {
    logger->debug("HttpBackendClient destructor");
    request_stop();
    {
        std::lock_guard lock(worker_mutex_);
        worker_cv_.notify_all();
    }
    // Joined without worker_mutex_: a pass that is still running needs that mutex to store its
    // final state, and holding it here would block both threads for good.
    if (query_worker_.joinable()) query_worker_.join();
    {
        std::lock_guard lock(load_worker_mutex_);
        if (load_worker_.joinable()) load_worker_.join();
    }
    logger->debug("HttpBackendClient destructor complete");
}

int HttpBackendClient::ssl_mode() const {
    if (verify_host_ == 0 && verify_peer_ == 0) return 0;
    if (verify_host_ == 2 && verify_peer_ == 1) return 1;
    throw std::runtime_error("DEVELOPER ERROR. Unknown SSL options");
}

void HttpBackendClient::set_ssl_options(cloud::HttpTransferOptions& options) const {
    if (verify_host_ != 0) {
        logger->debug("Enabling SSL host verification");
        options.ca_file = resolve_ca_file(ca_file_);
    } else {
        logger->debug("Disabling SSL host verification");
    }
}

void HttpBackendClient::query_tmcs() {
    logger->debug("query_tmcs");
    if (stop_requested.load()) {
        logger->debug("query_tmcs stop requested");
        return;
    }
    // The test and the change to running happen under one lock, so of two callers at the same time
    // one starts a pass and the other is refused.
    std::lock_guard lock(worker_mutex_);
    if (query_state.load() == kQueryRunning) {
        logger->debug("query_tmcs already in progress");
        return;
    }
    begin_query();
    worker_cv_.notify_one();
}

void HttpBackendClient::query_tmcs_worker() {
    pthread_setname_np(pthread_self(), "HTTPQueryTMCs");
    logger->debug("query_tmcs_worker");
    while (!stop_requested.load()) {
        {
            std::unique_lock lock(worker_mutex_);
            // The state doubles as the request: begin_query sets it under this mutex, so a request
            // made while the worker was not waiting is still found here.
            while (query_state.load() != kQueryRunning) {
                logger->trace("query_tmcs_worker waiting...");
                // The stop flag is not part of the loop's condition, so the one-second limit
                // bounds the delay when the destructor's notification comes before this wait.
                worker_cv_.wait_for(lock, std::chrono::seconds(1));
                if (stop_requested.load()) return;
            }
        }
        try {
            run_listing_pass();
        } catch (const std::exception& e) {
            // A pass that threw is still in the running state; without this call the loop would
            // start it again at once.
            end_query_pass(false, e.what());
        }
    }
}

void HttpBackendClient::run_listing_pass() {
    logger->debug("requesting list of collections...");
    const FetchResult page = fetcher_->fetch_file("", kMaxPageBytes);
    if (!page.ok) {
        logger->error("Failed to perform HTTP request in query_tmcs_worker: {}", page.error);
        std::lock_guard lock(worker_mutex_);
        // Only a failed page request disables the backend here; the next pass that completes
        // enables it again.
        enabled.store(false);
        end_query_pass(false, fmt::format("HTTP request failed when getting list of collections:\n{}", page.error));
        return;
    }

    const CollectionFileNames names = scan_collection_file_names(page.body);
    for (const auto& [basename, mention] : names.tms_mentions) logger->debug("Found tms file {}: {}", basename, mention);

    Pass pass;
    std::vector<std::string> candidates;
    // The .tmc names decide what is reported: a basename seen only with other extensions is passed
    // over silently. The set gives each basename once, even if the page names its file in both a
    // link and the link's text.
    for (const std::string& basename : names.tmc) {
        // Only the first missing file is named: with both .tmm and .tms absent the reason says
        // .tmm. An .iqm file is not among the scanned names, so its absence shows only when the
        // collection is loaded.
        const char* missing = nullptr;
        if (names.tmm.count(basename) == 0) {
            missing = ".tmm";
        } else if (names.tms.count(basename) == 0) {
            missing = ".tms";
        } else if (check_hashes_ && names.uuid.count(basename) == 0) {
            missing = ".uuid";
        }
        if (missing != nullptr) {
            pass.errors += fmt::format("{} missing {}\n", basename, missing);
            logger->warn("{} missing {}", basename, missing);
            pass.refused[basename] = {false, fmt::format("{} missing {}", basename, missing)};
        } else {
            candidates.push_back(basename);
        }
    }
    logger->debug("Found {} collections with minimal file set", candidates.size());

    for (const std::string& basename : candidates) {
        if (stop_requested.load()) break;
        // A refused candidate returns true and the loop goes on; false comes only from a stop
        // request or a missing public backend.
        if (!read_candidate(basename, pass)) break;
    }
    if (stop_requested.load()) {
        // A pass cut short publishes nothing: what was listed before stays.
        std::lock_guard lock(worker_mutex_);
        end_query_pass(false, "Listing stopped");
        return;
    }

    if (pass.public_backend_missing) {
        // The pass ends at once; what was listed before stays.
        {
            // Only the refusals are replaced here, including those found before the backend turned
            // out to be missing. The block releases collections_mutex before worker_mutex_ is
            // taken, so the two are not nested.
            std::lock_guard lock(collections_mutex);
            store_refusals_locked(pass.refused);
        }
        std::lock_guard lock(worker_mutex_);
        end_query_pass(false, pass.errors);
        return;
    }

    logger->debug("Loaded metadata for {} collections", pass.accepted.size());
    {
        std::lock_guard lock(query_error_mutex);
        query_error = pass.errors;
    }
    // Replaced before the state changes, so a GUI that reacts to the finished pass finds the new
    // listing in place.
    replace_collections(std::move(pass.accepted), std::move(pass.refused));
    std::lock_guard lock(worker_mutex_);
    logger->debug("Completed query_tmcs_worker");
    enabled.store(true);
    end_query_pass(true, {});
}

// Works through three steps, each needing the one before: the .uuid file gives the uuid, the uuid
// and basename give the central hash, and that hash decides whether the .tmc bytes are accepted.
// Only a collection that passes every check enters pass.accepted; each refusal records both an
// error line and a reason.
bool HttpBackendClient::read_candidate(const std::string& b, Pass& pass) {
    logger->debug("Loading {}", b);
    const auto refuse = [&](const std::string& line, bool damaged) {
        pass.errors += line;
        std::string reason = line;
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        pass.refused[b] = {damaged, reason};
        return true;
    };
    const auto invalid = [&](const std::string& line) { return refuse(line, false); };
    const auto damaged = [&](const std::string& line) { return refuse(line, true); };

    FetchResult uuid_file = fetcher_->fetch_file(b + ".uuid", kMaxUuidBytes);
    // An oversized file is let through to the size check below, so it is reported as a wrong uuid
    // rather than as a failed request.
    if (!uuid_file.ok && !uuid_file.too_large) {
        logger->error("Failed to perform HTTP request for uuid: {}", uuid_file.error);
        return invalid(fmt::format("Failed to perform HTTP request for uuid {}\n{}\n", b, uuid_file.error));
    }
    std::string uuid = std::move(uuid_file.body);
    // 32 digits and 4 hyphens make 36 characters; a file with a line break after the uuid has 37
    // and is refused.
    if (uuid_file.too_large || uuid.size() != 36) {
        wipe(uuid);
        logger->error("UUID response is not the correct size");
        return invalid("UUID response is not the correct size\n");
    }
    if (!is_canonical_uuid(uuid)) {
        wipe(uuid);
        logger->error("UUID response is not a valid UUID");
        return invalid("UUID response is not a valid UUID\n");
    }

    if (stop_requested.load()) return false;
    std::string central_hash;
    {
        // Held until the lookup returns, so the public backend cannot go meanwhile and the
        // lookups of all listing workers run one at a time.
        std::lock_guard lock(tel_backend_mutex);
        if (!tel_backend) {
            logger->error("tel_backend is nullptr");
            pass.errors += "Telmora Backend not available\n";
            pass.refused[b] = {false, "Telmora Backend not available"};
            pass.public_backend_missing = true;
            return false;
        }
        central_hash = tel_backend->query_central_hash(uuid, b);
    }
    if (central_hash.empty()) {
        logger->warn("Failed to query central hash for {} {}. Skip", uuid, b);
        return invalid(fmt::format("Failed to query central hash for {} {}\n", uuid, b));
    }

    if (stop_requested.load()) return false;
    FetchResult details = fetcher_->fetch_file(b + ".tmc", kMaxDetailsBytes);
    if (!details.ok) {
        logger->error("Failed to perform HTTP request: {}", details.error);
        return invalid(fmt::format("Failed to perform HTTP request when reading collection {}\n{}\n", b, details.error));
    }
    std::vector<std::uint8_t> bytes = to_bytes(details.body);
    // Parsed before the hash is compared, but the record is not used until the comparison below
    // succeeds.
    auto record = TMCMetadata::from_flatbuffer(bytes, logger);
    if (!record) {
        logger->error("Failed to parse .tmc file");
        // Bytes other than those the central hash vouches for were changed or cut; the
        // right bytes that still cannot be read are of another version.
        const bool changed = blake3_hex(bytes.data(), bytes.size()) != central_hash;
        return refuse(fmt::format("Failed to parse {}.tmc file\n", b), changed);
    }
    if (blake3_hex(bytes.data(), bytes.size()) != central_hash) {
        // The body and its copy both hold the rejected bytes, so both are wiped.
        wipe(details.body);
        wipe(bytes);
        logger->error("Hash mismatch for {}.tmc.", b);
        return damaged(fmt::format("Hash mismatch for {}.tmc.\n", b));
    }
    // The right hash does not tie the record to this file name. Loading builds its file names from
    // the record's basename, so a differing one would open another collection's files under this
    // id.
    if (record->basename != b) {
        logger->error("Basename mismatch for {}.tmc.", b);
        return invalid(fmt::format("Basename mismatch for {}.tmc.\n", b));
    }
    auto collection = std::make_shared<TelCollection>(record);
    logger->debug("Loaded {}", collection->get_basename());
    pass.accepted[b] = std::move(collection);
    return true;
}

void HttpBackendClient::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    logger->debug("load_collection: starting worker");
    std::lock_guard lock(load_worker_mutex_);
    // Assigning to a std::thread that is still joinable ends the program through std::terminate,
    // so the earlier worker is joined first; the caller waits here if that load is still running.
    if (load_worker_.joinable()) load_worker_.join();
    load_worker_ = std::thread([this, roi = std::move(roi)] {
        // Linux allows 15 characters plus the terminator; this name uses all 15, and a longer one
        // would not be set.
        pthread_setname_np(pthread_self(), "HTTPLoadCollect");
        run_load(roi, [&] { load_collection_worker(roi); });
    });
    logger->debug("load_collection: done");
}

void HttpBackendClient::join_load_collection_worker() {
    std::lock_guard lock(load_worker_mutex_);
    if (load_worker_.joinable()) load_worker_.join();
    load_worker_ = std::thread();
}

// Each early return goes through fail_load, since a request that simply ended would leave the load
// state unfinished and the GUI without an answer.
void HttpBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    logger->debug("load_collection_worker");
    const std::string& id = roi->collection_id;
    std::shared_ptr<TelCollection> collection;
    {
        // The shared pointer is copied under the lock, so a listing that replaces the map
        // meanwhile does not take the record away from this load.
        std::lock_guard lock(collections_mutex);
        const auto listed = collections.find(id);
        if (listed != collections.end()) collection = listed->second;
    }
    if (!collection || !collection->metadata) {
        fail_load(roi, fmt::format("Collection {} is no longer listed", id));
        return;
    }
    const TMCMetadata& details = *collection->metadata;
    const std::string& basename = details.basename;
    if (basename != id) logger->warn("basename and collect_id differ: {} vs {}", basename, id);
    // The basename becomes part of the URLs below, so anything but 32 lower-case hex digits is
    // refused before the first request.
    if (!is_collection_id(basename)) {
        fail_load(roi, fmt::format("Collection {} has no usable basename", id));
        return;
    }

    FetchResult tmm = fetcher_->fetch_file(basename + ".tmm", max_tmm_bytes(details));
    if (!tmm.ok) {
        fail_load(roi, fmt::format("Failed to perform tmm HTTP request: {}", tmm.error));
        return;
    }
    std::string refusal;
    // The listing fetched no index: the record vouches for them here, whatever the setting.
    auto tiles = parse_index(tmm.body, details.tmmHash, ".tmm", basename + ".tmm", *logger, refusal,
                             [&](std::span<const std::uint8_t> bytes) {
                                 return load_collection_tmm(bytes, details, basename + ".tmm", true);
                             });
    if (!tiles) {
        wipe(tmm.body);
        fail_load(roi, refusal);
        return;
    }
    if (tiles->empty()) {
        fail_load(roi, "Empty .tmm file");
        return;
    }
    logger->debug("Read {} metadatum entries", tiles->size());

    std::shared_ptr<IQMetadatumSet> iq_tiles;
    if (details.enableIQ) {
        // Tested between the two downloads so that a stopping client does not begin the second
        // one.
        if (stop_requested.load()) {
            fail_load(roi, fmt::format("Loading {} stopped", basename));
            return;
        }
        FetchResult iqm = fetcher_->fetch_file(basename + ".iqm", max_iqm_bytes(details));
        if (!iqm.ok) {
            fail_load(roi, fmt::format("Failed to perform iqm HTTP request: {}", iqm.error));
            return;
        }
        iq_tiles = parse_index(iqm.body, details.iqmHash, ".iqm", basename + ".iqm", *logger, refusal,
                               [&](std::span<const std::uint8_t> bytes) {
                                   return load_collection_iqm(bytes, details, basename + ".iqm", true);
                               });
        if (!iq_tiles) {
            wipe(iqm.body);
            fail_load(roi, refusal);
            return;
        }
        if (iq_tiles->empty()) {
            fail_load(roi, "Empty .iqm file");
            return;
        }
        logger->debug("Read {} iqm entries", iq_tiles->size());
    }
    logger->debug("Read {} tmm metadatum entries", tiles->size());
    // Called once both indexes have passed: a refused .iqm also discards the .tmm already parsed,
    // so no collection is left half loaded.
    finish_load(roi, collection, std::move(tiles), std::move(iq_tiles));
}

// `kind` is both the file extension and the choice of log texts. The id is checked only for its
// form and not looked up among the loaded collections, so an unloaded one is no error here. Each
// failure is logged and leaves `bytes` empty.
void HttpBackendClient::read_tile(const char* kind, const std::string& collection_id, const std::string& key_text,
                                  std::uint64_t file, std::uint64_t start, std::uint64_t size, const Bytes32& hash,
                                  std::vector<std::uint8_t>& bytes) {
    const bool spectrogram = std::string_view(kind) == "tms";
    const char* call = spectrogram ? "get_tms" : "get_iq";
    bytes.clear();
    logger->debug("{}: {} {}", call, collection_id, key_text);
    if (!is_collection_id(collection_id)) {
        logger->error("{}: {} is not a collection id", call, collection_id);
        return;
    }
    if (stop_requested.load()) {
        logger->debug("{}: stop requested, {} not read", call, key_text);
        return;
    }
    // Only the tile's own range of the data file is requested: a tms entry with file 7, start 4096
    // and size 512 asks for 512 bytes from offset 4096 of "{id}-7.tms".
    FetchResult tile = fetcher_->fetch_range(fmt::format("{}-{}.{}", collection_id, file, kind), start, size);
    if (!tile.ok) {
        logger->error("Failed to perform HTTP request: {}", tile.error);
        return;
    }
    if (spectrogram) logger->debug("Read {} bytes", tile.body.size());
    // This makes a second copy; on a mismatch tile_hash_matches wipes `bytes`, and the body is
    // wiped separately.
    bytes.assign(tile.body.begin(), tile.body.end());
    // Checked whatever the setting: a changed byte would give other samples or pixels.
    if (!tile_hash_matches(bytes, hash, *logger, call, collection_id, key_text)) wipe(tile.body);
}

void HttpBackendClient::get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                                std::vector<std::uint8_t>& bytes) {
    read_tile("tms", collection_id, metadatum->key_string(), metadatum->file, metadatum->startBytes,
              metadatum->sizeBytes, metadatum->hash, bytes);
}

void HttpBackendClient::get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                               std::vector<std::uint8_t>& bytes) {
    // IQ data files end in .iqs, while the index that lists their tiles ends in .iqm.
    read_tile("iqs", collection_id, metadatum->key_string(), metadatum->file, metadatum->startBytes,
              metadatum->sizeBytes, metadatum->hash, bytes);
}

bool HttpBackendClient::save_tag(std::shared_ptr<Tag> /*tag*/) {
    logger->critical("save_tag not implemented");
    return false;
}

}  // namespace telmora
