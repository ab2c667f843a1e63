// Tile indexes from a fetched metadata file's bytes (the HTTP backend's load worker).
#include <algorithm>
#include <exception>

#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"

namespace telmora {

namespace {

template <typename Entry, typename Set>
std::shared_ptr<Set> load_records(std::span<const std::uint8_t> bytes, bool skipDuplicates,
                                  const std::shared_ptr<spdlog::logger>& logger, std::int64_t stopOffset,
                                  const std::string& expectedHash, const char* loader, const char* duplicate_text) {
    if (!expectedHash.empty()) {
        if (blake3_hex(bytes.data(), bytes.size()) != expectedHash) {
            if (logger) logger->error("hash mismatch for bytes during {}", loader);
            return nullptr;
        }
    }
    auto records = std::make_shared<Set>();
    MetadatumRecord record{};
    for (std::size_t offset = 0; bytes.size() - offset >= kMetadatumRecordBytes; offset += kMetadatumRecordBytes) {
        if (stopOffset > 0 && offset >= static_cast<std::uint64_t>(stopOffset)) break;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), kMetadatumRecordBytes, record.begin());
        std::shared_ptr<Entry> entry;
        try {
            entry = Entry::from_record(record);
        } catch (const std::exception& e) {
            if (logger) logger->error("Bad record at byte {} during {}: {}", offset, loader, e.what());
            return nullptr;
        }
        if (!records->insert(std::move(entry)).second && !skipDuplicates) {
            if (logger) logger->error("{}", duplicate_text);
            return nullptr;
        }
    }
    return records;
}

}  // namespace

std::shared_ptr<TelMetadatumSet> loadTMM(std::span<const std::uint8_t> bytes, const bool& skipDuplicates,
                                         std::shared_ptr<spdlog::logger> logger, const std::int64_t& stopOffset,
                                         const std::string& expectedHash) {
    return load_records<TelMetadatum, TelMetadatumSet>(bytes, skipDuplicates, logger, stopOffset, expectedHash,
                                                       "loadTMM", "Duplicate metadatum in bytes");
}

std::shared_ptr<IQMetadatumSet> loadIQM(std::span<const std::uint8_t> bytes, const bool& skipDuplicates,
                                        std::shared_ptr<spdlog::logger> logger, const std::int64_t& stopOffset,
                                        const std::string& expectedHash) {
    return load_records<IQMetadatum, IQMetadatumSet>(bytes, skipDuplicates, logger, stopOffset, expectedHash,
                                                     "loadIQM", "Duplicate iq metadatum in bytes");
}

}  // namespace telmora
