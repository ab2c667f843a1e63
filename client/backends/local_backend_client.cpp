/*
 * Lists the collections of one folder, loads the tile indexes of a chosen one and reads single
 * tiles from its data files. query_tmcs() starts a worker that examines the .tmc files and their
 * neighbours, publishes the accepted and refused collections and then reads the tags. A load runs
 * on a second worker, which finds its collection in the published list and checks the index files
 * again before parsing them. Tile reads run on the caller's thread and need a loaded collection.
 * Hashes link the stages: the record holds those of its index files, and an index entry holds that
 * of its tile.
 */
#include "client/backends/local_backend_client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "client/backends/aws_backend_client.h"
#include "client/backends/fetched_bytes.h"
#include "client/backends/index_size_limit.h"
#include "client/backends/tel_backend.h"
#include "common/logging.h"
#include "common/regular_file.h"
#include "common/storage/atomic_file.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/identifier_checks.h"
#include "common/storage/metadata_bytes.h"
#include "common/storage/whole_file.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// A listing pass that cannot go on: its text becomes the query error.
struct PassFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A child logger that cannot be made is replaced by a fallback, so this failure does not stop the
// client's constructor.
std::shared_ptr<spdlog::logger> child_logger(const std::string& parent, const std::string& child) {
    try {
        return get_child_logger(parent, child);
    } catch (const std::runtime_error&) {
        return named_logger_or_silent(parent);
    }
}

// The first word of the uuid file's text, when it is a canonical lower-case uuid.
std::optional<std::string> read_uuid_word(const std::vector<std::uint8_t>& text) {
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string word;
    // Takes at most 37 characters, one more than a uuid has. A longer word therefore arrives with
    // 37 and fails the check below, instead of being cut to 36 and passing as a uuid. A text with
    // nothing but blanks fails the extraction itself.
    if (!(in >> std::setw(37) >> word)) return std::nullopt;
    if (!is_canonical_uuid(word)) return std::nullopt;
    return word;
}

// Gives the BLAKE3 digest of the bytes in hex. Bytes that could not be read give an empty string,
// which the listing takes as a failed hash.
std::string empty_if_missing(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? blake3_hex(bytes->data(), bytes->size()) : std::string();
}

// Why an index file is not read: it holds more bytes than its collection record accounts
// for (the limit the HTTP client applies too); empty when it may be read.
std::string index_size_refusal(const std::string& path, std::uint64_t limit) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // A size that cannot be determined is no refusal; the read that follows decides about such a
    // file. A file of exactly the limit passes.
    if (error || size <= limit) return {};
    return fmt::format("Tile index {} holds {} bytes, more than the {} its collection record accounts for", path, size,
                       limit);
}

// The digest of an index file from its bytes, or streamed from the file when it could not be
// read whole; empty when it cannot be read at all.
std::string index_digest(const std::optional<std::vector<std::uint8_t>>& bytes, const std::string& path) {
    return bytes ? blake3_hex(bytes->data(), bytes->size()) : blake3_file_hex(path);
}

// Why the listing refuses an index file that its collection record does not vouch for (an
// empty recorded digest vouches for nothing); empty when the record vouches for it.
struct IndexRefusal {
    std::string reason;  // empty: the index is the one the record vouches for
    bool damaged = false;
};

IndexRefusal index_refusal(const std::string& basename, const char* extension, const std::string& digest,
                           const std::string& recorded) {
    // Must come before the comparison: an unreadable file and a record without a digest would
    // otherwise be two empty strings and count as a match. damaged stays false, since a failed
    // read says nothing about the content.
    if (digest.empty()) return {fmt::format("Failed to calculate hash for {}{}. Skipping it", basename, extension)};
    if (digest != recorded) {
        return {fmt::format("hash mismatch for {}{}. Skipping it. {} vs {}", basename, extension, digest, recorded),
                true};
    }
    return {};
}

}  // namespace

// hash_checks decides whether the listing compares the details with the central hash. Index and
// tile hashes are compared either way; in a load the setting only changes how an unreadable index
// is reported.
LocalBackendClient::LocalBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_,
                                       const LocalBackendConfig& config)
    : BaseBackendClient(std::move(authenticator_), static_cast<std::int32_t>(Provider::LOCAL)),
      root(config.public_path()),
      hash_checks(config.check_data_hash) {
    logger = child_logger("Local", name);
    update_label();
}

LocalBackendClient::~LocalBackendClient() {
    logger->debug("LocalBackendClient destructor");
    // The stop request comes before the joins, so a running listing can leave its loop at the next
    // entry instead of working through the whole folder. Both threads use members of this object
    // and must end before those are destroyed.
    request_stop();
    // Joined outside the worker mutex: a listing takes it for its final state.
    std::thread listing;
    {
        std::lock_guard lock(worker_mutex);
        listing = std::move(query_worker);
    }
    if (listing.joinable()) listing.join();
    join_load_collection_worker();
    logger->debug("LocalBackendClient destructor complete");
}

void LocalBackendClient::query_tmcs() {
    logger->debug("query_tmcs");
    if (stop_requested.load()) {
        logger->debug("query_tmcs stop requested");
        return;
    }
    std::lock_guard lock(worker_mutex);
    if (query_state.load() == kQueryRunning) {
        logger->debug("query_tmcs already in progress");
        return;
    }
    // A worker that has finished is still joinable, and assigning a new thread over a joinable one
    // would end the program. The wait is short, as its pass is already over.
    if (query_worker.joinable()) query_worker.join();
    // Done here under the mutex and not in the worker, so that a second call arriving before the
    // new thread gets going finds the pass already begun.
    begin_query();
    query_worker = std::thread([this] { query_tmcs_worker(); });
}

// One whole pass: the listing collects into local containers, the result is published, and the
// tags of the listed collections are read last. Exceptions from the listing become a failure text,
// because one that left the thread function would end the program.
void LocalBackendClient::query_tmcs_worker() {
    logger->debug("query_tmcs_worker");
    if (stop_requested.load()) {
        logger->debug("query_tmcs_worker: stop requested, not starting");
        return;
    }
    CollectionMap listed;
    CollectionRefusals refused;
    std::string rejections;
    std::string failure;
    try {
        list_collections(listed, refused, rejections);
    } catch (const PassFailure& e) {
        failure = e.what();
    } catch (const fs::filesystem_error& e) {
        logger->error("Filesystem error: {}", e.what());
        failure = fmt::format("Filesystem error: {}", e.what());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Both counts are taken before the hand-over, since refused is moved from there.
    const std::size_t valid_count = listed.size();
    const std::size_t invalid_count = refused.size();
    // Swapped in at the end, so readers never wait for file reads or central-hash lookups;
    // a failed pass leaves what it had found.
    replace_collections(listed, std::move(refused));
    if (!failure.empty()) {
        end_query_pass(false, failure);
        return;
    }
    {
        // Why each invalid collection was refused, as the HTTP client keeps it.
        std::lock_guard lock(query_error_mutex);
        // Only a listing that ran through leaves its rejections here; a failed one passes its own
        // failure text to end_query_pass() instead.
        query_error = std::move(rejections);
    }
    logger->debug("Found {} valid and {} invalid collections in {}", valid_count, invalid_count, root.string());
    // The collections are already published while the tag folders are being read. A filesystem
    // error here therefore marks the pass as failed although the new list is in place.
    try {
        for (const auto& entry : listed) read_tags(entry.first);
    } catch (const fs::filesystem_error& e) {
        logger->error("Filesystem error: {}", e.what());
        end_query_pass(false, fmt::format("Filesystem error: {}", e.what()));
        return;
    }
    // query_tmcs() joins this thread while holding the mutex once it sees the pass over. Ending
    // the pass under the same mutex means it finds either a running pass or a worker that no
    // longer needs the lock; otherwise the two could wait for each other.
    std::lock_guard lock(worker_mutex);
    end_query_pass(true, {});
}

// Sorts the .tmc files of the root into listed and refused. A continue drops the current candidate
// only, while PassFailure gives up the whole pass. Both maps belong to the caller alone until they
// are published, so filling them needs no lock.
void LocalBackendClient::list_collections(CollectionMap& listed, CollectionRefusals& refused,
                                          std::string& rejections) {
    logger->debug("list contents of root directory and find the .tmc's");
    if (!fs::exists(root)) {
        const std::string text = fmt::format("Root directory {} does not exist", root.string());
        logger->warn("{}", text);
        throw PassFailure(text);
    }
    struct Entry {
        fs::path path;
        bool directory;
    };
    // The folder is read once, up front. The later searches for .tmm, .tms and .iqm names use this
    // snapshot, so a file added during the pass counts only from the next one.
    std::vector<Entry> entries;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
        entries.push_back({entry.path(), entry.is_directory()});
        names.insert(entry.path().filename().string());
    }
    const std::string root_text = root.string();

    for (const auto& entry : entries) {
        // A stop request ends the loop without an error, so the worker goes on to publish what has
        // been listed so far.
        if (stop_requested.load()) return;
        if (entry.directory || entry.path.extension().string() != ".tmc") continue;
        if (before_candidate) before_candidate();
        const std::string b = entry.path.stem().string();
        const std::string tmc = entry.path.string();
        // damaged marks a digest that differs from the expected one or an index that fails its
        // content check; the other refusals leave it false. Each line goes to the log, to this
        // collection's entry and to the joint text of all rejections.
        auto refuse = [&](const std::string& line, bool damaged) {
            logger->warn("{}", line);
            refused[b] = {damaged, line};
            rejections += line + "\n";
        };
        auto reject = [&](const std::string& line) { refuse(line, false); };
        auto reject_damaged = [&](const std::string& line) { refuse(line, true); };

        // A named pipe, socket or device among the collection's files is refused at once:
        // reading it could hold the listing, and the client's destructor, for good.
        try {
            // One read serves both the digest and the parsing below, so the bytes parsed are the
            // very bytes checked, even if the file is replaced in between.
            const auto details = read_whole_file(tmc, *logger);
            if (hash_checks) {
                const std::string digest = empty_if_missing(details);
                if (digest.empty()) {
                    reject(fmt::format("Failed to calculate hash for {}. Skipping it", tmc));
                    continue;
                }
                const std::string uuid_file = uuid_path(root_text, b);
                if (!fs::exists(uuid_file)) {
                    reject(fmt::format("UUID file {} does not exist. Skipping it", uuid_file));
                    continue;
                }
                const auto text = read_regular_file(uuid_file, kUuidFileReadBytes);
                if (!text) {
                    reject(fmt::format("Failed to open UUID file {}. Skipping it", uuid_file));
                    continue;
                }
                const auto uuid = read_uuid_word(*text);
                if (!uuid) {
                    reject(fmt::format("Failed to read UUID from {}. Skipping it", uuid_file));
                    continue;
                }
                std::string central;
                {
                    // Held during the whole query, so code that takes the same mutex cannot
                    // replace the backend while it is in use. Without a backend no candidate could
                    // be checked, which is why the pass is given up instead of this one file being
                    // refused.
                    std::lock_guard lock(tel_backend_mutex);
                    if (!tel_backend) {
                        logger->error("tel_backend is nullptr");
                        throw PassFailure("Telmora Backend not available");
                    }
                    central = tel_backend->query_central_hash(*uuid, b);
                }
                // No answer is kept apart from a wrong one: a hash that could not be had says
                // nothing about the file, so the collection is not marked as damaged.
                if (central.empty()) {
                    reject(fmt::format("Failed to query central hash for {} {}. Skip", *uuid, b));
                    continue;
                }
                if (digest != central) {
                    reject_damaged(
                        fmt::format("Hash mismatch for {}.tmc. Skipping it. {} vs {}", *uuid, digest, central));
                    continue;
                }
            }

            std::shared_ptr<TMCMetadata> record;
            // With hash checks off, a file that could not be read gets this far; it yields no
            // record and is refused by the next test.
            if (details) record = TMCMetadata::from_flatbuffer(*details, logger);
            if (!record) {
                reject(fmt::format("Failed to load collection {}. Skipping it", b));
                continue;
            }
            auto collection = std::make_shared<TelCollection>(record);
            // The file name and the name inside the record must agree, because the list is keyed
            // by the file's stem and a load uses that key to find the collection. A renamed copy
            // is only logged and enters neither listed nor refused.
            if (collection->get_basename() != b) {
                logger->warn("Filename doesn't match id. Skipping it. {} vs {}", b, collection->get_basename());
                continue;
            }

            if (names.count(b + ".tmm") == 0) {
                reject(fmt::format("Matching .tmm file not found for {}. Skipping", b));
                continue;
            }
            bool data_file = false;
            // The first .tms file whose stem begins with this name settles the search. Whether the
            // data file of a given tile is there shows only when that tile is read.
            for (const auto& name : names) {
                const fs::path candidate(name);
                if (candidate.extension().string() == ".tms" &&
                    candidate.stem().string().compare(0, b.size(), b) == 0) {
                    data_file = true;
                    break;
                }
            }
            if (!data_file) {
                reject(fmt::format("Matching .tms file not found for {}. Skipping.", b));
                continue;
            }

            // The record vouches for its index files whatever the setting: only the details
            // need the central hash.
            const std::string tmm = tmm_path(root_text, b, false);
            // The size is tested before the read, so an oversized index is not taken into memory.
            // The limit follows from the record: 100 s of bounds with gridSec 10 and maxTimeZoom 3
            // count 100 / 10 + 2 = 12 time tiles at level 0 and 2 * 12 + 3 + 1 = 28 over all
            // levels, which are multiplied by the frequency side. The result is kept between 1 MiB
            // and 256 MiB.
            if (const std::string why = index_size_refusal(tmm, max_tmm_bytes(*record)); !why.empty()) {
                reject(fmt::format("{}. Skipping it", why));
                continue;
            }
            const auto index = read_whole_file(tmm, *logger);
            if (const IndexRefusal why = index_refusal(b, ".tmm", index_digest(index, tmm), record->tmmHash);
                !why.reason.empty()) {
                refuse(why.reason, why.damaged);
                continue;
            }
            // An index that cannot be read whole is left to the load, which says why.
            try {
                if (index) check_collection_tmm(*index, *record, tmm);
                // A record with enableIQ but no .iqm file is still listed; the missing file makes
                // the load fail instead.
                if (record->enableIQ && names.count(b + ".iqm") != 0) {
                    const std::string iqm = iqm_path(root_text, b, false);
                    if (const std::string why = index_size_refusal(iqm, max_iqm_bytes(*record)); !why.empty()) {
                        reject(fmt::format("{}. Skipping it", why));
                        continue;
                    }
                    const auto iq_index = read_whole_file(iqm, *logger);
                    if (const IndexRefusal why =
                            index_refusal(b, ".iqm", index_digest(iq_index, iqm), record->iqmHash);
                        !why.reason.empty()) {
                        refuse(why.reason, why.damaged);
                        continue;
                    }
                    if (iq_index) check_collection_iqm(*iq_index, *record, iqm);
                }
            } catch (const std::runtime_error& e) {
                // The .tmm digest has matched by now, so a matching hash alone does not admit an
                // index whose content fails its check.
                reject_damaged(fmt::format("Invalid tile index for {}. Skipping it. {}", b, e.what()));
                continue;
            }
            // Reached only by a candidate that passed all the tests above, so a load can start
            // from any entry of this map.
            listed[b] = std::move(collection);
        } catch (const NotARegularFile& e) {
            reject(fmt::format("Failed to load collection {}. Skipping it. {}", b, e.what()));
        }
    }
}

void LocalBackendClient::read_tags(const std::string& basename) {
    logger->debug("Loading tags for {}", basename);
    const fs::path folder = root / basename;
    if (!fs::exists(folder)) {
        logger->warn("Tag directory {} does not exist", folder.string());
        return;
    }
    {
        // Emptied first, so that tags whose files are gone do not outlive a new listing. The lock
        // is released during the file reads, so a reader may see the set partly filled.
        std::lock_guard lock(tags_mutex);
        tags[basename].clear();
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        if (entry.path().extension().string() != ".tmt") {
            logger->warn("Skipping non .tmt file {}", path);
            continue;
        }
        const auto tag = read_tag_file(path, false, logger);
        if (!tag) {
            logger->warn("Failed to load tag {}. Skipping it", path);
            continue;
        }
        // A tag must lie in the folder of its own collection; without this test a file copied to
        // another folder would appear under the wrong collection.
        if (tag->collect_id != basename) {
            logger->warn("Tag collect_id doesn't match basename. Skipping it. {} vs {}", tag->collect_id, basename);
            continue;
        }
        logger->debug("Loaded tag {} for {}", tag->uuid, tag->collect_id);
        std::lock_guard lock(tags_mutex);
        // Keyed by uuid, so of two files with the same uuid the one read later stays, and the
        // directory order is unspecified.
        tags[basename][tag->uuid] = tag;
    }
}

// An earlier load worker must have been joined before this call, even if it has finished:
// assigning over a joinable thread ends the program. The lambda holds its own copy of the pointer,
// which keeps roi alive for the load.
void LocalBackendClient::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    logger->debug("load_collection: starting worker");
    {
        std::lock_guard lock(load_worker_mutex);
        load_worker = std::thread([this, roi] { load_collection_worker(roi); });
    }
    logger->debug("load_collection: done");
}

// The mutex is held until the worker has ended, so the load must never take it, nor may the worker
// call this method: either would wait for ever. Without a worker the call does nothing.
void LocalBackendClient::join_load_collection_worker() {
    std::lock_guard lock(load_worker_mutex);
    if (load_worker.joinable()) load_worker.join();
}

// Works through the .tmm and then, if the record has IQ data, the .iqm: size, read, digest, parse.
// Only the last statement passes tiles on, so a failure at any step before it hands over none, not
// even those of an index already parsed.
void LocalBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
    run_load(roi, [this, &roi] {
        logger->debug("load_collection_worker");
        const std::string& id = roi->collection_id;
        std::shared_ptr<TelCollection> collection;
        {
            // The pointer is copied under the lock. A new listing may replace the map right
            // afterwards, and the copy keeps this collection alive for the rest of the load.
            std::lock_guard lock(collections_mutex);
            const auto it = collections.find(id);
            if (it != collections.end()) collection = it->second;
        }
        if (!collection || !collection->metadata) {
            throw std::runtime_error(
                fmt::format("Collection {} is no longer listed in {}. Refresh the list and open it again.", id,
                            root.string()));
        }
        const TMCMetadata& record = *collection->metadata;
        if (record.provider != Provider::LOCAL) {
            logger->error("load_collection_worker: provider is {}, not LOCAL", provider_to_string(record.provider));
            fail_load(roi,
                      "There is a developer error in the code (wrong provider when loading collection). If alpha "
                      "logging is enabled, logs have been sent to the developers to fix this. We still ask that you "
                      "report this error to the developers tohelp us fix it and prioritize our work.");
            return;
        }
        const std::string b = record.basename;
        if (b != id) logger->warn("basename and collect_id differ: {} vs {}", b, id);

        // Each index file is read once, then checked and parsed from memory. The files may
        // have changed since the listing: each is checked against the record again, whatever
        // the setting.
        if (const std::string why = index_size_refusal(tmm_path(root.string(), b, false), max_tmm_bytes(record));
            !why.empty()) {
            logger->error("{}", why);
            fail_load(roi, why);
            return;
        }
        auto tmm = read_whole_file(tmm_path(root.string(), b, false), *logger);
        // An unreadable index ends the load with either setting: as a failed hash when the checks
        // are on, through the exception below when they are off.
        if (hash_checks && !tmm) {
            logger->error("Failed to calculate hash for {}.tmm during load_collection_worker", b);
            fail_load(roi, "Failed to calculate hash for .tmm file. Please report this error to the developers.");
            return;
        }
        if (!tmm) throw std::runtime_error(fmt::format("Could not read the tile index of {} in {}", b, root.string()));
        // The digest is taken from the bytes in memory that are parsed below, so a change on disk
        // after the read has no effect. A record with an empty tmmHash cannot match and cannot be
        // loaded.
        if (const std::string digest = empty_if_missing(tmm); digest != record.tmmHash) {
            logger->error("Hash mismatch for {}.tmm during load_collection_worker. {} vs {}", b, digest,
                          record.tmmHash);
            wipe(*tmm);
            fail_load(roi,
                      "hash mismatch for .tmm file. This could be due to a corrupted file or a bug in the code. "
                      "Please report this error to the developers.");
            return;
        }
        auto tiles = load_collection_tmm(*tmm, record, tmm_path(root.string(), b, false), true);

        // Stays null for a record without IQ data and reaches finish_load() like that.
        std::shared_ptr<IQMetadatumSet> iq_tiles;
        if (record.enableIQ) {
            if (const std::string why = index_size_refusal(iqm_path(root.string(), b, false), max_iqm_bytes(record));
                !why.empty()) {
                logger->error("{}", why);
                fail_load(roi, why);
                return;
            }
            auto iqm = read_whole_file(iqm_path(root.string(), b, false), *logger);
            if (hash_checks && !iqm) {
                logger->error("Failed to calculate hash for {}.iqm during load_collection_worker", b);
                fail_load(roi,
                          "Failed to calculate hash for .iqm file. This could be due to a corrupt file or a bug "
                          "in the code. Please report this error to the developers.");
                return;
            }
            if (!iqm) throw std::runtime_error(fmt::format("Could not read the IQ tile index of {} in {}", b, root.string()));
            if (const std::string digest = empty_if_missing(iqm); digest != record.iqmHash) {
                logger->error("hash mismatch for {}.iqm during load_collection_worker. {} vs {}", b, digest,
                              record.iqmHash);
                wipe(*iqm);
                fail_load(roi,
                          "hash mismatch for .iqm file. This could be due to a corrupt file or a bug in the code. "
                          "Please report this error to the developers.");
                return;
            }
            iq_tiles = load_collection_iqm(*iqm, record, iqm_path(root.string(), b, false), false);
            logger->debug("Read {} IQ metadatum entries", iq_tiles->size());
        }
        // Logged before the hand-over, because tiles is moved there and may be null afterwards.
        logger->debug("Read {} metadatum entries", tiles->size());
        finish_load(roi, collection, std::move(tiles), std::move(iq_tiles));
    });
}

// Shared path of get_tms() and get_iq(), which differ in the data file's name and the text used in
// the log. bytes is emptied first, so a null metadatum or a failure to open the file leaves the
// caller with an empty vector. Failures are logged, except for a collection that is not loaded,
// which throws.
template <typename Metadatum>
void LocalBackendClient::read_tile(const char* what, const std::string& collection_id,
                                   const std::shared_ptr<Metadatum>& metadatum, bool iq,
                                   std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    const auto collection = get_loaded_collection(collection_id);  // throws for one not loaded
    if (!metadatum) return;
    if (!collection->metadata || collection->metadata->provider != Provider::LOCAL) {
        logger->error("{}: provider is not local", what);
        return;
    }
    const std::string b = collection->metadata->basename;
    logger->trace("{}: {} {} {}", what, root.string(), b, metadatum->key_string());
    const std::string path = iq ? iqs_path(root.string(), b, metadatum->file, false)
                                : tms_path(root.string(), b, metadatum->file, false);
    UniqueFile file;
    try {
        file = open_regular_file(path);
    } catch (const NotARegularFile& e) {
        logger->error("{}: {}", what, e.what());
        return;
    }
    struct stat status {};
    // The null test comes first because fileno() needs an open file. The branches below read errno
    // to tell the cause, so no other call may be put between this condition and them.
    if (!file || ::fstat(fileno(file.get()), &status) != 0) {
        if (errno == ENOENT) {
            logger->error("{}: {} does not exist", what, path);
        } else {
            logger->error("{}: {} could not be opened: {}", what, path, std::strerror(errno));
        }
        return;
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    // A tile of no bytes is empty; one reaching past the end of its data file cannot be read.
    if (metadatum->sizeBytes == 0) return;
    // stopByte is one past the tile's last byte: a tile from 900 to 1000 passes in a file of 1000
    // bytes and is refused in one of 999. Testing this before the resize avoids allocating memory
    // for a tile that a shortened file cannot supply.
    if (metadatum->stopByte > file_size) {
        logger->error("{}: {} holds {} bytes, the tile {} ends at byte {}", what, path, file_size,
                      metadatum->key_string(), metadatum->stopByte);
        return;
    }
    bytes.resize(metadatum->sizeBytes);
    // A failed seek skips the read, as the second operand is then not evaluated. Fewer bytes than
    // asked count as a failure too, and the partial tile is wiped instead of being handed on.
    if (fseeko(file.get(), static_cast<off_t>(metadatum->startBytes), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        logger->error("{}: short read of {} bytes at {} in {}", what, metadatum->sizeBytes, metadatum->startBytes, path);
        wipe(bytes);
        return;
    }
    // Checked whatever the setting: a changed byte would give other samples or pixels.
    tile_hash_matches(bytes, metadatum->hash, *logger, what, collection_id, metadatum->key_string());
}

void LocalBackendClient::get_tms(const std::string& collection_id, const std::shared_ptr<TelMetadatum>& metadatum,
                                 std::vector<std::uint8_t>& bytes) {
    read_tile("get_tms", collection_id, metadatum, false, bytes);
}

void LocalBackendClient::get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& metadatum,
                                std::vector<std::uint8_t>& bytes) {
    read_tile("get_iq", collection_id, metadatum, true, bytes);
}

// The tag enters memory only after its file has been written, so a failed save leaves no tag that
// the next listing would not find on disk. Apart from a null tag, each refusal is logged before
// false is returned.
bool LocalBackendClient::save_tag(std::shared_ptr<Tag> tag) {
    if (!tag) return false;
    std::string path;
    try {
        // Building the path comes first, so a tag that gives no acceptable file name is refused
        // before any folder is created.
        path = tag_file_name(root.string(), tag->collect_id, *tag);
    } catch (const std::invalid_argument& e) {
        logger->error("save_tag: {}", e.what());
        return false;
    }
    const auto bytes = tag->encode_tag();
    std::error_code error;
    // Needed for the first tag of a collection, whose folder may not exist yet; a folder that is
    // already there is not an error.
    fs::create_directories(fs::path(path).parent_path(), error);
    if (error) {
        logger->error("Failed to create the tag folder {}: {}", fs::path(path).parent_path().string(), error.message());
        return false;
    }
    const AtomicWriteResult result = write_file_atomically(path, bytes);
    if (!result.ok()) {
        logger->error("Failed to save the tag {}: {}", path, result.message());
        return false;
    }
    record_tag(tag);
    return true;
}

}  // namespace telmora
