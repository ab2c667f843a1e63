/*
 * Collects raw file names from the folders of the local backends into two sets. Details files in
 * the prep and public folders are parsed, and the raw files they list go into one set; names found
 * in the downloads folders go into the other. A shared walker visits a folder's direct entries and
 * calls back for each. A details file that cannot be loaded is passed over, so it does not end the
 * scan.
 */
#include "server/archive/archive_marks.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "common/storage/collection_details.h"
#include "common/storage/tmc_metadata.h"
#include "common/storage/whole_file.h"
#include "tmc_metadata_generated.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";

// Names from several details files merge in one set, so a raw file used by more than one job
// appears once.
void add_names(const TMCMetadata& record, ArchiveMarks& marks, spdlog::logger& logger) {
    for (const auto& file : record.iqFiles) {
        logger.debug("populate_oda_objects: adding {}", file.filename);
        marks.previous_job.insert(file.filename);
    }
}

// Public folders hold the clear copy that finalize writes.
void read_public_details(const fs::path& path, ArchiveMarks& marks, const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("populate_oda_objects: reading {}", path.string());
    std::shared_ptr<TelCollection> collection;
    try {
        // The reader can fail in two ways: an exception for something that is not a regular file,
        // and a null result or null metadata. Both end with an error in the log and no names
        // added.
        collection = read_collection_details(path.string(), logger);
    } catch (const NotARegularFile& e) {
        logger->error("populate_oda_objects: {}", e.what());
        return;
    }
    if (!collection || !collection->metadata) {
        logger->error("populate_oda_objects: failed to load {}", path.string());
        return;
    }
    add_names(*collection->metadata, marks, *logger);
}

// Prep folders hold the stages' enciphered copy, and a clear one only when a job
// wrote it so; only what verifies in clear is read.
void read_prep_details(const fs::path& path, ArchiveMarks& marks, const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("populate_oda_objects: reading {}", path.string());
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = read_whole_file(path.string(), *logger);
    } catch (const NotARegularFile& e) {
        logger->error("populate_oda_objects: {}", e.what());
        return;
    }
    if (!bytes) return;
    // The bytes may be enciphered, and flatbuffer accessors follow offsets found in the data.
    // Verifying first keeps from_flatbuffer from following offsets that lead outside the buffer.
    flatbuffers::Verifier verifier(bytes->data(), bytes->size());
    if (!fb::VerifyTMCMetadataBuffer(verifier)) {
        logger->debug("populate_oda_objects: {} is not in clear; skipped", path.string());
        return;
    }
    const auto record = TMCMetadata::from_flatbuffer(*bytes, logger);
    // Passing verification does not settle the matter: the conversion can still return nothing,
    // and that is logged as an error, unlike the enciphered case above.
    if (!record) {
        logger->error("populate_oda_objects: failed to load {}", path.string());
        return;
    }
    add_names(*record, marks, *logger);
}

// Calls `visit` for each direct entry of the folder, without descending into subfolders.
// `missing_text` must hold one placeholder, which receives the folder's path.
template <typename Visit>
void for_each_entry(const fs::path& folder, const char* missing_text, spdlog::logger& logger, Visit visit) {
    // directory_iterator throws on a folder that does not exist, so absence is handled before it
    // is built.
    if (!fs::exists(folder)) {
        // The format text arrives as a parameter, so it cannot be checked at compile time and
        // needs fmt::runtime.
        logger.info(fmt::runtime(missing_text), folder.string());
        return;
    }
    for (const auto& entry : fs::directory_iterator(folder)) visit(entry);
}

}  // namespace

ArchiveMarks collect_archive_marks(const std::vector<LocalBackendConfig>& backends,
                                   const std::shared_ptr<spdlog::logger>& logger) {
    ArchiveMarks marks;
    for (const auto& backend : backends) {
        for_each_entry(backend.prep_path(), "populate_oda_objects: prep_dir {} does not exist", *logger,
                       [&](const fs::directory_entry& entry) {
                           // Only the last extension counts: "a.tmc" is read, "a.tmc.partial" is
                           // not.
                           if (entry.path().extension() == ".tmc") read_prep_details(entry.path(), marks, logger);
                       });
        for_each_entry(backend.public_path(), "populate_oda_objects: public_dir {} does not exist", *logger,
                       [&](const fs::directory_entry& entry) {
                           if (entry.path().extension() == ".tmc") read_public_details(entry.path(), marks, logger);
                       });
    }
    for (const auto& backend : backends) {
        for_each_entry(backend.downloads_path(), "populate_oda_objects: download directory {} does not exist",
                       *logger, [&](const fs::directory_entry& entry) {
                           // The bare name is stored, without its folder, because the catalogue
                           // looks files up by name alone. The same name in two backends' folders
                           // therefore makes one entry.
                           const std::string name = entry.path().filename().string();
                           // A name such as "x.raw.partial" is left out, so an unfinished file is
                           // not marked as downloaded.
                           if (name.ends_with(kPartialSuffix)) return;
                           logger->debug("populate_oda_objects: adding {}", entry.path().string());
                           marks.downloaded.insert(name);
                       });
    }
    return marks;
}

}  // namespace telmora
