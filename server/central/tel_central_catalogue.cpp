// The archive catalogue queries of the central controller, run on its query thread.

#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/config.h"
#include "common/path_checks.h"
#include "common/storage/atomic_file.h"
#include "common/storage/hashing.h"
#include "common/storage/whole_file.h"
#include "server/archive/archive_marks.h"
#include "server/central/tel_central.h"
#include "server/engine/oda_file_list.h"

namespace telmora {

namespace {

constexpr const char* kFileListKey = "oda_file_lists/oda_files_valid.fb";
constexpr int kScanLimit = 100;
// Upper bound on downloads in one refresh. The stored list may be replaced while it is being
// fetched, so a single mismatch is not yet a failure.
constexpr int kRefreshRounds = 3;

}  // namespace

// The mutex covers only the copying of the pointer. The caller's copy keeps that list alive when a
// query publishes a new one meanwhile, but the files in it are shared, not copied.
std::shared_ptr<ODAObjectList> TelCentral::published_objects() {
    std::lock_guard lock(objects_mutex_);
    return objects_;
}

std::string TelCentral::local_file_list_path() const {
    return (std::filesystem::path(Config::config_struct()->share_path) / kOdaFileListName).string();
}

void TelCentral::query_open_data_archive_worker() {
    if (!authenticator_) {
        logger_->error("query_open_data_archive_worker failed: no login (local resources only)");
        return;
    }
    const auto client = authenticator_->get_dynamodb_client();
    if (!client) return;
    cloud::ScanRequest request;
    request.table = authenticator_->settings().archive_table;
    request.limit = kScanLimit;
    // One page only: the listing shows at most the first hundred files.
    const auto page = client->scan(request);
    if (!page) {
        logger_->error("query_open_data_archive_worker failed: {}", page.error().describe());
        return;
    }
    const auto& items = page.value().items;
    logger_->debug("query_open_data_archive found {} items", items.size());
    auto files = std::make_shared<ODAFileSet>();
    std::uint64_t counter = 0;
    for (const auto& item : items) {
        // Counted before the item is parsed, so a refused item still uses up its number: if the
        // second of three items is refused, the files get ids 0 and 2.
        const std::uint64_t position = counter++;
        std::shared_ptr<OpenDataArchiveFile> file;
        try {
            file = OpenDataArchiveFile::from_item(item);
        } catch (const ArchiveTextError& e) {
            // Text that is not UTF-8 would break every JSON document and file name it reaches.
            logger_->error("Catalogue item {} refused: {}", position, e.what());
            continue;
        }
        file->id = position;
        files->insert(std::move(file));
    }
    logger_->debug("query_open_data_archive_worker returned {} items", files->size());
    populate_oda_objects(files);
}

// Parses the bytes already held in memory instead of opening the file again, so a file replaced
// meanwhile cannot mix into the list. On false nothing has been published.
bool TelCentral::read_local_file_list(const std::string& path, const char* worker_name) {
    if (!file_exists(path)) {
        logger_->error("Failed to open {}", path);
        return false;
    }
    const auto bytes = read_whole_file(path, *logger_);
    if (!bytes) {
        logger_->error("Could not verify {}", path);
        return false;
    }
    std::vector<std::string> refused;
    auto files = read_oda_file_list(*bytes, &refused);
    if (!files) {
        logger_->error("Could not verify {}", path);
        return false;
    }
    // Refused entries do not fail the list: they are logged and the rest is still published.
    for (const auto& message : refused) logger_->error("{} refused: {}", path, message);
    logger_->debug("Reading data from {}", path);
    auto shared_files = std::make_shared<ODAFileSet>(std::move(*files));
    logger_->debug("{} returned {} items", worker_name, shared_files->size());
    populate_oda_objects(shared_files);
    return true;
}

void TelCentral::query_open_data_archive_local_fbs_worker() {
    logger_->debug("query_oda_local_fbs");
    const std::string path = local_file_list_path();
    if (!file_exists(path)) {
        logger_->error("{} doesn't exist. Cannot perform query", path);
        return;
    }
    if (read_local_file_list(path, "query_open_data_archive_local_fbs_worker"))
        logger_->debug("query_open_data_archive_local_fbs_worker complete.");
}

// Compares the digest of the local copy with the one stored beside the cloud object and downloads
// only on a difference. A failed download, or a mismatch after the last round, returns before
// read_local_file_list, so the catalogue published earlier stays in place.
void TelCentral::query_open_data_archive_s3_fbs_worker() {
    logger_->debug("query_oda_local_fbs");
    const std::string path = local_file_list_path();
    const std::string bucket =
        authenticator_ ? authenticator_->settings().archive_list_bucket : cloud::cloud_settings().archive_list_bucket;

    std::string local_digest;
    if (file_exists(path)) {
        local_digest = md5_file_hex(path);
        logger_->debug("current oda_file_valid.fb from s3 md5sum = {}", local_digest);
    }
    for (int round = 0; round < kRefreshRounds; ++round) {
        // Asked again in each round, since the object may have changed during the download. With a
        // stale copy and an unchanging object, round one downloads, round two matches and leaves
        // the loop.
        if (s3_md5sum(bucket, kFileListKey) == local_digest) {
            logger_->debug("oda_file_valid.fb md5sum matches");
            break;
        }
        logger_->debug("oda_file_valid.fb md5sum differs");
        if (!download_s3_to_file(bucket, kFileListKey, path, true)) {
            logger_->error("{} download failed. Cannot perform query", path);
            return;
        }
        // Taken from the file on disk, so the next comparison covers the write as well as the
        // transfer.
        local_digest = md5_file_hex(path);
    }
    // The last round can end with a download that has not been compared yet; this check covers it.
    // At worst a refresh makes three downloads and four digest requests.
    if (s3_md5sum(bucket, kFileListKey) != local_digest) {
        logger_->error("{} download failed. Cannot perform query", path);
        return;
    }
    logger_->debug("oda_file_valid.fb md5sum matches");
    if (read_local_file_list(path, "query_open_data_archive_s3_fbs_worker"))
        logger_->debug("query_open_data_archive_s3_fbs_worker complete");
}

// A head request brings the metadata without the body. The refresh worker compares the value as
// plain text with md5_file_hex, so both must be written in the same form.
std::string TelCentral::s3_md5sum(const std::string& bucket, const std::string& key) {
    const auto client = authenticator_ ? authenticator_->get_s3_client() : nullptr;
    if (!client) return {};
    const auto head = client->head_object(bucket, key);
    if (!head) {
        logger_->error("s3_md5sum failed: {}", head.error().describe());
        return {};
    }
    const auto& metadata = head.value().metadata;
    const auto md5 = metadata.find("md5");
    // Thrown because an empty result already stands for a failed request.
    if (md5 == metadata.end())
        throw std::out_of_range(fmt::format("Object {}/{} has no \"md5\" metadata", bucket, key));
    return md5->second;
}

bool TelCentral::download_s3_to_file(const std::string& bucket, const std::string& key,
                                     const std::string& local_path, bool overwrite) {
    logger_->debug("download_s3_to_file{}", key);
    // With overwrite false, an existing file counts as success whatever it contains; the refresh
    // worker passes true to replace a copy that differs.
    if (file_exists(local_path) && !overwrite) {
        logger_->debug("{} already exists. Skipping download", local_path);
        return true;
    }
    const auto client = authenticator_ ? authenticator_->get_s3_client() : nullptr;
    if (!client) return false;
    logger_->debug("Downloading {} to {}", key, local_path);
    const auto object = client->get_object(bucket, key);
    if (!object) {
        logger_->error("download_s3_to_file: Failed to download {}: {}", key, object.error().describe());
        return false;
    }
    const std::string& body = object.value().body;
    const auto written = write_file_atomically(
        local_path, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!written.ok()) {
        logger_->error("download_s3_to_file: Failed to write {}: {}", local_path, written.message());
        return false;
    }
    logger_->debug("Downloaded {} to {}", key, local_path);
    return true;
}

void TelCentral::populate_oda_objects(std::shared_ptr<ODAFileSet> files) {
    const auto config = Config::config_struct();
    const ArchiveMarks marks = collect_archive_marks(config->server.local_backends, logger_);
    logger_->debug("populate_oda_objects...");
    // Grouped before the lock is taken: show_object_table holds the same mutex while it draws, so
    // grouping under it would stall the GUI. An object selected from the replaced list stays alive
    // through selected_object_.
    auto objects = group_oda_objects(*files, marks);
    std::lock_guard lock(objects_mutex_);
    objects_ = std::move(objects);
}

}  // namespace telmora
