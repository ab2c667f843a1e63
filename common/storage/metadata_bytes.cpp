// Tile indexes from a metadata file's bytes: the plain loaders over fetched bytes and the
// checked loaders of a collection's index (metadata_bytes.h). One walk over the records
// serves both.
#include "common/storage/metadata_bytes.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/storage/hashing.h"
#include "common/storage/tile_index_limits.h"

namespace telmora {

namespace {

// Hands each whole record before the stop offset (0 or less: none) to `visit` with the byte
// it starts at, until `visit` answers false; a trailing piece shorter than a record is not
// visited.
template <typename Visit>
void walk_records(std::span<const std::uint8_t> bytes, std::int64_t stopOffset, Visit visit) {
    MetadatumRecord record{};
    // The offset advances only past a whole record, so it never exceeds the size and the unsigned
    // subtraction cannot wrap. Empty input visits nothing.
    for (std::size_t offset = 0; bytes.size() - offset >= kMetadatumRecordBytes; offset += kMetadatumRecordBytes) {
        // The test looks at where a record starts, so a stop offset that falls inside a record
        // still lets that record through: with 1, the record at byte 0 is visited and the next is
        // not.
        if (stopOffset > 0 && offset >= static_cast<std::uint64_t>(stopOffset)) break;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), kMetadatumRecordBytes, record.begin());
        if (!visit(record, offset)) break;
    }
}

// Reports trouble by logging and returning null, where the collection loaders below throw. The
// logger may be null, in which case failures are silent apart from the null result.
template <typename Entry, typename Set>
std::shared_ptr<Set> load_records(std::span<const std::uint8_t> bytes, bool skipDuplicates,
                                  const std::shared_ptr<spdlog::logger>& logger, std::int64_t stopOffset,
                                  const std::string& expectedHash, const char* loader, const char* duplicate_text) {
    if (!expectedHash.empty()) {
        // The hash covers all the bytes, including those at or after the stop offset and any
        // trailing piece. blake3_hex writes lower-case digits, so an expected hash in upper case
        // would not match.
        if (blake3_hex(bytes.data(), bytes.size()) != expectedHash) {
            if (logger) logger->error("hash mismatch for bytes during {}", loader);
            return nullptr;
        }
    }
    auto records = std::make_shared<Set>();
    bool failed = false;
    walk_records(bytes, stopOffset, [&](const MetadatumRecord& record, std::size_t offset) {
        std::shared_ptr<Entry> entry;
        try {
            // Only the decoding is inside the try block. An exception from the insertion below,
            // such as a failed allocation, passes on to the caller.
            entry = Entry::from_record(record);
        } catch (const std::exception& e) {
            if (logger) logger->error("Bad record at byte {} during {}: {}", offset, loader, e.what());
            failed = true;
            return false;
        }
        // `second` is false when the set already holds an equal entry. With skipDuplicates the
        // walk simply goes on; otherwise the first duplicate ends it.
        if (!records->insert(std::move(entry)).second && !skipDuplicates) {
            if (logger) logger->error("{}", duplicate_text);
            failed = true;
        }
        return !failed;
    });
    // Entries gathered before a failure are dropped, so a non-null set means that the walk met no
    // bad record. It may still be empty.
    return failed ? nullptr : records;
}

// Walks a collection's index, refusing a partial record and every record that cannot
// describe a tile of the collection; `add` gets each checked entry and its byte.
template <typename Entry, typename Add>
void walk_collection_index(std::span<const std::uint8_t> bytes, const TMCMetadata& record, const std::string& file,
                           Add add) {
    // Tested before the walk because walk_records passes over a trailing piece without a word. The
    // remainder also locates it: the size less the remainder is where the last whole record ends.
    if (const std::size_t partial = bytes.size() % kMetadatumRecordBytes; partial != 0) {
        throw std::runtime_error(fmt::format(
            "{}: {} bytes are not a whole number of {}-byte records; a partial record starts at byte {}", file,
            bytes.size(), kMetadatumRecordBytes, bytes.size() - partial));
    }
    // Built once from the collection's record and used for each entry of the walk.
    const TileIndexLimits limits(record);
    walk_records(bytes, 0, [&](const MetadatumRecord& stored, std::size_t offset) {
        std::shared_ptr<Entry> entry;
        try {
            entry = Entry::from_record(stored);
        } catch (const std::exception& e) {
            // Rethrown with the file and byte added, since the decoder is given only the record
            // and knows neither.
            throw std::runtime_error(fmt::format("{}: the record at byte {} is unusable: {}", file, offset, e.what()));
        }
        // Empty text means the entry lies within the limits; otherwise the text is the reason and
        // completes the message after "has".
        if (const std::string why = limits.outside(*entry); !why.empty()) {
            throw std::runtime_error(
                fmt::format("{}: the record at byte {} ({}) has {}", file, offset, entry->key_string(), why));
        }
        // Ownership passes to `add`, so the entry must not be used after this call.
        add(std::move(entry), offset);
        return true;
    });
}

// Adds the duplicate test to the checked walk. The result is never null, because each failure
// leaves as an exception, and it is an empty set for empty input.
template <typename Entry, typename Set>
std::shared_ptr<Set> load_collection_index(std::span<const std::uint8_t> bytes, const TMCMetadata& record,
                                           const std::string& file, bool skipDuplicates) {
    auto entries = std::make_shared<Set>();
    walk_collection_index<Entry>(bytes, record, file, [&](std::shared_ptr<Entry> entry, std::size_t offset) {
        // Taken before the entry is moved into the set, as the pointer can no longer supply the
        // keys for the message afterwards.
        const std::string keys = entry->key_string();
        if (!entries->insert(std::move(entry)).second && !skipDuplicates) {
            throw std::runtime_error(
                fmt::format("{}: the record at byte {} ({}) repeats the keys of an earlier record", file, offset, keys));
        }
    });
    return entries;
}

}  // namespace

// Null means a hash mismatch, an undecodable record or, unless skipDuplicates is set, a repeated
// one. A trailing partial record is ignored, and entries are not compared with any collection's
// limits.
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

// Discards each entry once it is checked, so no set is built and repeated keys go unnoticed;
// load_collection_tmm finds those when skipDuplicates is false.
void check_collection_tmm(std::span<const std::uint8_t> bytes, const TMCMetadata& record, const std::string& file) {
    walk_collection_index<TelMetadatum>(bytes, record, file, [](const TelMetadatumPtr&, std::size_t) {});
}

void check_collection_iqm(std::span<const std::uint8_t> bytes, const TMCMetadata& record, const std::string& file) {
    walk_collection_index<IQMetadatum>(bytes, record, file, [](const IQMetadatumPtr&, std::size_t) {});
}

// Applies the checks of check_collection_tmm while filling the set, so calling both on the same
// bytes walks them twice.
std::shared_ptr<TelMetadatumSet> load_collection_tmm(std::span<const std::uint8_t> bytes, const TMCMetadata& record,
                                                     const std::string& file, bool skipDuplicates) {
    return load_collection_index<TelMetadatum, TelMetadatumSet>(bytes, record, file, skipDuplicates);
}

std::shared_ptr<IQMetadatumSet> load_collection_iqm(std::span<const std::uint8_t> bytes, const TMCMetadata& record,
                                                    const std::string& file, bool skipDuplicates) {
    return load_collection_index<IQMetadatum, IQMetadatumSet>(bytes, record, file, skipDuplicates);
}

}  // namespace telmora
