// The job's last step: every tile proven against its digest, the data files moved into
// the public folder with fresh index, details and uuid files, and the collection item
// updated with its central hash. And the clean-up of a collection's earlier prep files.

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/regular_file.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/object_name.h"
#include "common/storage/tile_byte_range.h"
#include "server/engine/engine.h"
#include "server/engine/engine_checkpoints.h"
#include "server/engine/local_collection_key.h"
#include "server/pipeline/stage_support/tile_digest_check.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Reads every tile of the set back from the data file its record names, on every core,
// and compares its BLAKE3 digest; the first tile that fails ends the check. A record whose
// bytes lie outside its data file fails before any buffer is sized from it: an index that
// no hash vouches for may hold any size.
template <class Set, class PathOf>
bool validate_hashes(const Set& tiles, const PathOf& path_of, const char* word, spdlog::logger& logger) {
    std::vector<typename Set::value_type> records(tiles.begin(), tiles.end());
    std::vector<TileSpan> spans;
    spans.reserve(records.size());
    for (const auto& tile : records) spans.push_back({tile->file, tile->startBytes, tile->sizeBytes, tile->hash});
    const TileDigestCheck::Outcome outcome = TileDigestCheck(path_of).run(spans);
    switch (outcome.problem) {
        case TileDigestCheck::Problem::None:
            return true;
        case TileDigestCheck::Problem::Open:
            logger.error("Failed to open file in validate {}: {}", word, outcome.path);
            return false;
        case TileDigestCheck::Problem::Range:
            logger.error("Failed to read file in validate {}: {} ({})", word, outcome.detail,
                         records[outcome.tile]->to_string());
            return false;
        case TileDigestCheck::Problem::Read:
            logger.error("Failed to read file in validate {}: bytes_read {} vs {}", word, outcome.bytesRead,
                         records[outcome.tile]->sizeBytes);
            return false;
        case TileDigestCheck::Problem::Mismatch:
        case TileDigestCheck::Problem::Stopped:
            break;
    }
    logger.error("Hash mismatch in validate {}", word);
    return false;
}

// Moves the prep data file into the public folder, or keeps a public one that has no prep twin.
void move_data_file(const std::string& prep, const std::string& pub, const char* prefix, std::uint64_t index,
                    spdlog::logger& logger) {
    const bool in_prep = fs::exists(prep);
    const bool in_public = fs::exists(pub);
    if (in_prep && in_public) {
        logger.debug("{}public and prep {} exists. Overwrite", prefix, index);
    } else if (in_public) {
        logger.debug("{}pub {} exists and prep does not exist. Skip", prefix, index);
        return;
    } else if (in_prep) {
        logger.debug("{}prep {} exists. Move to public", prefix, index);
    }
    fs::rename(prep, pub);
}

}  // namespace

// A finalize that resumes after some data files were moved proves those in the public folder.
bool Engine::validate_tms_hashes(const TelMetadatumSet& tiles) {
    const std::string prep = prep_dir;
    const std::string pub = public_dir;
    const std::string base = job.collection_id;
    return validate_hashes(
        tiles,
        [&](std::uint64_t n) {
            const std::string path = tms_path(prep, base, n, false);
            return fs::exists(path) ? path : tms_path(pub, base, n, false);
        },
        "tms", *logger);
}

bool Engine::validate_iqs_hashes(const IQMetadatumSet& tiles) {
    const std::string prep = prep_dir;
    const std::string pub = public_dir;
    const std::string base = job.collection_id;
    return validate_hashes(
        tiles,
        [&](std::uint64_t n) {
            const std::string path = iqs_path(prep, base, n, false);
            return fs::exists(path) ? path : iqs_path(pub, base, n, false);
        },
        "iqs", *logger);
}

void Engine::finalize_and_cleanup(const std::shared_ptr<TMCMetadata>& metadata) {
    logger->debug("Engine::finalize_and_cleanup()");
    // Every way of making a collection ends here: a name that cannot be published stops it
    // before the public folder is touched.
    require_valid_object_name(metadata->description);
    std::string prep;
    std::string pub;
    std::string id;
    bool enable_iq = false;
    {
        std::lock_guard lock(state_mutex);
        prep = prep_dir;
        pub = public_dir;
        id = job.collection_id;
        enable_iq = job.enable_iq;
    }
    save_finalize_checkpoint(prep, metadata, 0, logger);

    const std::string prep_tmm = tmm_path(prep, id, false);
    logger->debug("finalize_and_cleanup loading {}", prep_tmm);
    const auto tiles = loadTMM(prep_tmm, false, logger, 0, metadata->tmmHash);
    if (!tiles || tiles->empty()) throw std::runtime_error(fmt::format("Meta file {} holds no tiles", prep_tmm));
    logger->debug("finalize_and_cleanup validating tms hashes");
    if (!validate_tms_hashes(*tiles)) throw std::runtime_error(".tms hashes failed validation");

    fs::create_directories(pub);
    const std::string public_tmm = tmm_path(pub, id, false);
    std::string tmm_hash;
    if (!write_metadata_file(public_tmm, tiles, logger, &tmm_hash))
        throw std::runtime_error(fmt::format("Failed to write {}", public_tmm));
    metadata->tmmHash = tmm_hash;

    const auto& last = *tiles->rbegin();
    metadata->maxTimeZoom = last->tz;
    metadata->maxFreqZoom = last->fz;
    const auto file_count = static_cast<std::int64_t>(last->file + 1);
    progress_finalize.file_count = file_count;
    for (std::int64_t i = 0; i < file_count; ++i) {
        progress_finalize.file_index = i;
        const auto n = static_cast<std::uint64_t>(i);
        move_data_file(tms_path(prep, id, n, false), tms_path(pub, id, n, false), "", n, *logger);
    }

    if (enable_iq) {
        const std::string prep_iqm = iqm_path(prep, id, false);
        const std::string public_iqm = iqm_path(pub, id, false);
        std::string source = prep_iqm;
        if (!fs::exists(prep_iqm)) {
            if (!fs::exists(public_iqm)) {
                logger->error("IQ metadata does not exist: {}", prep_iqm);
                throw std::runtime_error("IQ metadata does not exist");
            }
            source = public_iqm;
        }
        const auto iq_tiles = loadIQM(source, false, logger, 0, metadata->iqmHash);
        if (!iq_tiles || iq_tiles->empty()) throw std::runtime_error(fmt::format("Meta file {} holds no tiles", source));
        if (!validate_iqs_hashes(*iq_tiles)) throw std::runtime_error(".iqs hashes failed validation");
        std::uint64_t last_file = 0;
        for (const auto& t : *iq_tiles) last_file = std::max(last_file, t->file);
        std::string iqm_hash;
        if (!write_metadata_file(public_iqm, iq_tiles, logger, &iqm_hash))
            throw std::runtime_error(fmt::format("Failed to write {}", public_iqm));
        metadata->iqmHash = iqm_hash;
        for (std::uint64_t n = 0; n <= last_file; ++n)
            move_data_file(iqs_path(prep, id, n, false), iqs_path(pub, id, n, false), "iq ", n, *logger);
    }

    if (!authenticator) {
        logger->info("Local resources only: the collection item of {} is not updated in the cloud", id);
    } else {
        const std::string table = collections_table();
        const auto outcome = put_collection_details_with_hash(metadata);
        if (!outcome) {
            if (outcome.error().code == cloud::kConditionalCheckFailed)
                logger->error("Failed to put {} in {} during finalize: Conditional check failed", id, table);
            else
                logger->error("Failed to put {} in {} during finalize: {}", id, table, outcome.error().describe());
            throw std::runtime_error("Failed to save .tmc details to DynamoDB in finalize");
        }
        logger->debug("Saved .tmc metadata to DynamoDB in finalize");
    }

    if (!write_collection_details(pub, metadata, logger, false))
        throw std::runtime_error(fmt::format("Failed to write {}", tmc_path(pub, id)));

    const std::string prep_uuid = uuid_path(prep, id);
    const std::string public_uuid = uuid_path(pub, id);
    if (fs::exists(prep_uuid)) {
        fs::rename(prep_uuid, public_uuid);
    } else if (!fs::exists(public_uuid)) {
        logger->error("UUID file does not exist: {}", prep_uuid);
        throw std::runtime_error("UUID file does not exist");
    }
    save_finalize_checkpoint(prep, metadata, 1, logger);

    const fs::path fragments = fs::path(prep) / kFragmentedDirName;
    if (fs::exists(fragments)) {
        for (const auto& entry : fs::directory_iterator(fragments)) {
            if (entry.path().filename().string().rfind(id, 0) != 0) continue;
            logger->debug("deleting {}", entry.path().string());
            fs::remove(entry.path());
        }
    }
    save_finalize_checkpoint(prep, metadata, 2, logger);
    // The finished collection needs no key any more: a later run of the job starts anew.
    remove_local_key(prep, id);
}

void Engine::force_clean(const std::string& prep_folder, const std::string& collection_basename) {
    logger->debug("Engine::force_clean()");
    // Only this collection's regular files; the folders and other collections stay.
    const auto clean = [&](const fs::path& folder) {
        std::vector<fs::path> doomed;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename().string().find(collection_basename) != std::string::npos)
                doomed.push_back(entry.path());
        for (const auto& path : doomed) {
            logger->info("Removing {}", path.string());
            fs::remove(path);
        }
    };
    if (!collection_basename.empty() && fs::exists(prep_folder)) {
        clean(prep_folder);
        const fs::path fragments = fs::path(prep_folder) / kFragmentedDirName;
        if (fs::is_directory(fragments)) clean(fragments);
    }
    logger->debug("Engine::force_clean() complete");
}

}  // namespace telmora
