/*
 * Converts tile index records between their 88-byte form and the in-memory entries, and reads and
 * writes whole index files. Both record kinds share one layout and differ only in the meaning of
 * the third and fourth keys, so templates do the work and the public functions merely choose the
 * type. Loading checks the hash if one is given, then parses record by record into an ordered set;
 * writing walks the set, builds the file in memory and replaces the old one in a single step. Sets
 * compare keys only, never position or hash.
 */
#include "common/storage/tel_metadatum.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/regular_file.h"
#include "common/storage/atomic_file.h"
#include "common/storage/hashing.h"

namespace telmora {

namespace {

// Four keys and three numbers of 8 bytes each come first, 7 * 8 = 56; the 32-byte hash fills the
// rest up to 88.
constexpr std::size_t kHashOffset = 56;

// Shifting byte by byte fixes the file's order whatever the host's: 0x0102 is stored as 02 01 and
// six zeros.
void put_u64(MetadatumRecord& record, std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_u64(const MetadatumRecord& record, std::size_t offset) {
    std::uint64_t value = 0;
    // The byte is widened before the shift; as a promoted int it could not be shifted by 32 or
    // more.
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(record[offset + i]) << (8 * i);
    return value;
}

std::int64_t get_i64(const MetadatumRecord& record, std::size_t offset) {
    return static_cast<std::int64_t>(get_u64(record, offset));
}

// The raw fields of either record kind: keys[2] and keys[3] are tz and fz for a TelMetadatum, fes
// and ci for an IQMetadatum.
struct StoredFields {
    std::int64_t keys[4];
    std::uint64_t startBytes;
    std::uint64_t sizeBytes;
    std::uint64_t file;
    Bytes32 hash;
};

StoredFields parse_record(const MetadatumRecord& record) {
    StoredFields fields{};
    for (std::size_t k = 0; k < 4; ++k) fields.keys[k] = get_i64(record, 8 * k);
    fields.startBytes = get_u64(record, 32);
    fields.sizeBytes = get_u64(record, 40);
    fields.file = get_u64(record, 48);
    std::copy(record.begin() + kHashOffset, record.end(), fields.hash.begin());
    // A record read from disk is untrusted: its byte range must be addressable.
    if (fields.sizeBytes > kMaxTileBytes)
        throw std::runtime_error(fmt::format("Metadatum record has a tile size of {} bytes, above the {} byte limit",
                                             fields.sizeBytes, kMaxTileBytes));
    // Subtracting from the maximum keeps the test itself from wrapping. Passing it means that
    // stopByte, which the constructors compute as a plain sum, does not wrap for a parsed record.
    if (fields.startBytes > std::numeric_limits<std::uint64_t>::max() - fields.sizeBytes)
        throw std::runtime_error(fmt::format("Metadatum record range overflows: startBytes({}) sizeBytes({})",
                                             fields.startBytes, fields.sizeBytes));
    return fields;
}

// The third and fourth keys come as arguments because the two record types name them differently.
// All 88 bytes are overwritten, so the caller may reuse one buffer.
template <typename Record>
void serialize_record(const Record& r, std::int64_t third, std::int64_t fourth, MetadatumRecord& record) {
    put_u64(record, 0, static_cast<std::uint64_t>(r.ti));
    put_u64(record, 8, static_cast<std::uint64_t>(r.fi));
    put_u64(record, 16, static_cast<std::uint64_t>(third));
    put_u64(record, 24, static_cast<std::uint64_t>(fourth));
    put_u64(record, 32, r.startBytes);
    put_u64(record, 40, r.sizeBytes);
    put_u64(record, 48, r.file);
    std::copy(r.hash.begin(), r.hash.end(), record.begin() + kHashOffset);
}

// An empty expected hash skips the check. `format` is only parsed at run time and receives the
// path, the actual hash and the expected hash in that order.
void check_file_hash(const std::string& path, const std::string& expectedHash, const char* format) {
    if (expectedHash.empty()) return;
    const std::string actual = blake3_file_hex(path);
    if (actual != expectedHash) throw std::runtime_error(fmt::format(fmt::runtime(format), path, actual, expectedHash));
}

// Reads records until the end of the file (or the stop offset) and hands each to `add`.
template <typename Record, typename Add>
void read_records(const std::string& path, std::int64_t stopOffset, Add add) {
    const UniqueFile file = open_regular_file(path);
    if (!file) throw std::runtime_error(fmt::format("Unable to open {}", path));
    MetadatumRecord record{};
    for (;;) {
        const long position = std::ftell(file.get());
        // Tested only between records, so one that starts before the offset is still read whole: a
        // stop offset of 100 loads the records at 0 and 88 and ends at 176.
        if (stopOffset > 0 && position >= stopOffset) break;
        const std::size_t got = std::fread(record.data(), 1, record.size(), file.get());
        if (got < record.size()) {
            // A short read means either an I/O error or the end of the file; only the error
            // throws, and a partial last record is dropped.
            if (std::ferror(file.get())) throw std::runtime_error(fmt::format("Failed to read {}", path));
            break;
        }
        std::shared_ptr<Record> parsed;
        try {
            parsed = Record::from_record(record);
        } catch (const std::runtime_error& error) {
            // Rethrown to add the byte position and path, which from_record does not know.
            throw std::runtime_error(fmt::format("Invalid record at byte {} of {}: {}", position, path, error.what()));
        }
        // Outside the try block, so that an exception from `add`, such as a duplicate, is not
        // reported as an invalid record.
        add(std::move(parsed));
    }
}

template <typename Set>
bool write_records(const std::string& path, const Set& records, const std::shared_ptr<spdlog::logger>& logger,
                   std::string* hashHex) {
    auto& log = logger ? *logger : *spdlog::default_logger_raw();
    std::vector<std::uint8_t> bytes;
    // A null set is written as an empty file, just like a set without entries.
    if (records) {
        bytes.reserve(records->size() * kMetadatumRecordBytes);
        MetadatumRecord record{};
        for (const auto& entry : *records) {
            entry->serialize(record);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
    }
    const AtomicWriteResult result = write_file_atomically(path, bytes);
    if (!result.ok()) {
        log.error("Unable to write metadata file {}: {}", path, result.message());
        return false;
    }
    // Set only after the write succeeded, from the same bytes that were written; on failure the
    // caller's string is left unchanged.
    if (hashHex != nullptr) *hashHex = blake3_hex(bytes.data(), bytes.size());
    return true;
}

// Strict order by third key, fourth key, ti, fi. A tile with tz 0 and ti 9 therefore comes before
// one with tz 1 and ti 0.
template <typename Record>
bool keys_less(const Record& a, const Record& b, std::int64_t a3, std::int64_t a4, std::int64_t b3,
               std::int64_t b4) {
    return std::tie(a3, a4, a.ti, a.fi) < std::tie(b3, b4, b.ti, b.fi);
}

}  // namespace

// Does not check the range: stopByte wraps if the sum exceeds 64 bits, which only from_record
// rules out beforehand.
TelMetadatum::TelMetadatum(std::int64_t ti_, std::int64_t fi_, std::int64_t tz_, std::int64_t fz_,
                           std::uint64_t startBytes_, std::uint64_t sizeBytes_, std::uint64_t file_,
                           const Bytes32& hash_)
    : ti(ti_), fi(fi_), tz(tz_), fz(fz_), startBytes(startBytes_), sizeBytes(sizeBytes_),
      stopByte(startBytes_ + sizeBytes_), file(file_), hash(hash_) {}

// Enough to look up an entry in a set, because the comparators ignore the position, size, file and
// hash left at zero here.
TelMetadatum::TelMetadatum(std::int64_t ti_, std::int64_t fi_, std::int64_t tz_, std::int64_t fz_)
    : TelMetadatum(ti_, fi_, tz_, fz_, 0, 0, 0, Bytes32{}) {}

std::shared_ptr<TelMetadatum> TelMetadatum::from_record(const MetadatumRecord& record) {
    const StoredFields f = parse_record(record);
    return std::make_shared<TelMetadatum>(f.keys[0], f.keys[1], f.keys[2], f.keys[3], f.startBytes, f.sizeBytes,
                                          f.file, f.hash);
}

void TelMetadatum::serialize(MetadatumRecord& record) const { serialize_record(*this, tz, fz, record); }

std::string TelMetadatum::key_string() const { return fmt::format("ti({}) fi({}) tz({}) fz({})", ti, fi, tz, fz); }

std::string TelMetadatum::to_string() const {
    return fmt::format("ti({}) fi({}) tz({}) fz({}) startBytes({}) sizeBytes({}) stopByte({})", ti, fi, tz, fz,
                       startBytes, sizeBytes, stopByte);
}

IQMetadatum::IQMetadatum(std::int64_t ti_, std::int64_t fi_, std::int64_t fes_, std::int64_t ci_,
                         std::uint64_t startBytes_, std::uint64_t sizeBytes_, std::uint64_t file_,
                         const Bytes32& hash_)
    : ti(ti_), fi(fi_), fes(fes_), ci(ci_), startBytes(startBytes_), sizeBytes(sizeBytes_),
      stopByte(startBytes_ + sizeBytes_), file(file_), hash(hash_) {}

// Goes through the same parse and limits as TelMetadatum, with the last two keys taken as fes and
// ci.
std::shared_ptr<IQMetadatum> IQMetadatum::from_record(const MetadatumRecord& record) {
    const StoredFields f = parse_record(record);
    return std::make_shared<IQMetadatum>(f.keys[0], f.keys[1], f.keys[2], f.keys[3], f.startBytes, f.sizeBytes,
                                         f.file, f.hash);
}

void IQMetadatum::serialize(MetadatumRecord& record) const { serialize_record(*this, fes, ci, record); }

std::string IQMetadatum::key_string() const { return fmt::format("ti({}) fi({}) fes({}) ci({})", ti, fi, fes, ci); }

std::string IQMetadatum::to_string() const {
    return fmt::format("ti({}) fi({}) fes({}) ci({}) startBytes({}) sizeBytes({}) stopByte({})", ti, fi, fes, ci,
                       startBytes, sizeBytes, stopByte);
}

// Dereferences both pointers, so a null pointer must never be put into a set or used as a search
// key.
bool TelMetadatumPtrComp::operator()(const TelMetadatumPtr& a, const TelMetadatumPtr& b) const {
    return keys_less(*a, *b, a->tz, a->fz, b->tz, b->fz);
}

bool IQMetadatumPtrComp::operator()(const IQMetadatumPtr& a, const IQMetadatumPtr& b) const {
    return keys_less(*a, *b, a->fes, a->ci, b->fes, b->ci);
}

// "a <= b" expressed as "not b < a", which makes equal keys return true.
bool metadatum_not_after(const TelMetadatum& a, const TelMetadatum& b) {
    return !keys_less(b, a, b.tz, b.fz, a.tz, a.fz);
}

bool metadatum_not_after(const IQMetadatum& a, const IQMetadatum& b) {
    return !keys_less(b, a, b.fes, b.ci, a.fes, a.ci);
}

bool write_metadata_file(const std::string& path, const std::shared_ptr<TelMetadatumSet>& records,
                         std::shared_ptr<spdlog::logger> logger, std::string* hashHex) {
    return write_records(path, records, logger, hashHex);
}

bool write_metadata_file(const std::string& path, const std::shared_ptr<IQMetadatumSet>& records,
                         std::shared_ptr<spdlog::logger> logger, std::string* hashHex) {
    return write_records(path, records, logger, hashHex);
}

std::shared_ptr<TelMetadatumSet> loadTMM(const std::string& path, bool skipDuplicates,
                                         std::shared_ptr<spdlog::logger> /*logger*/, std::int64_t stopOffset,
                                         const std::string& expectedHash) {
    // Reads the whole file for the hash before any record is parsed, even when a stop offset would
    // end the load early.
    check_file_hash(path, expectedHash, "Hash mismatch for {} during loadTMM. {} vs {}");
    auto records = std::make_shared<TelMetadatumSet>();
    read_records<TelMetadatum>(path, stopOffset, [&](TelMetadatumPtr record) {
        // Equality means equal keys, so with skipDuplicates the first record in the file stays and
        // a later one is dropped even if its position or hash differs. The pointer is copied, not
        // moved, because the error text below still needs it.
        auto [existing, inserted] = records->insert(record);
        if (!inserted && !skipDuplicates)
            throw std::runtime_error(fmt::format("Duplicate metadatum in {}: {} vs {}", path, record->to_string(),
                                                 (*existing)->to_string()));
    });
    return records;
}

std::shared_ptr<IQMetadatumSet> loadIQM(const std::string& path, bool skipDuplicates,
                                        std::shared_ptr<spdlog::logger> /*logger*/, std::int64_t stopOffset,
                                        const std::string& expectedHash) {
    check_file_hash(path, expectedHash, "Hash mismatch for {} during loadIQM. {} vs {}");
    auto records = std::make_shared<IQMetadatumSet>();
    read_records<IQMetadatum>(path, stopOffset, [&](IQMetadatumPtr record) {
        // As in loadTMM, the earliest record with given keys wins when duplicates are skipped.
        const bool inserted = records->insert(record).second;
        if (!inserted && !skipDuplicates) throw std::runtime_error(fmt::format("Duplicate iq metadatum in {}", path));
    });
    return records;
}

std::shared_ptr<TelMetadatumMultiset> loadFragmentedTMM(const std::string& path,
                                                        std::shared_ptr<spdlog::logger> /*logger*/,
                                                        const std::string& expectedHash) {
    check_file_hash(path, expectedHash, "hash mismatch for {} during loadFragmentedTMM. {} vs {}");
    auto records = std::make_shared<TelMetadatumMultiset>();
    // A multiset inserts an equal element after those already there, which keeps file order among
    // equal keys. Stop offset 0 reads to the end of the file.
    read_records<TelMetadatum>(path, 0, [&](TelMetadatumPtr record) { records->insert(std::move(record)); });
    return records;
}

std::shared_ptr<IQMetadatumMultiset> loadFragmentedIQM(const std::string& path,
                                                       std::shared_ptr<spdlog::logger> /*logger*/,
                                                       const std::string& expectedHash) {
    check_file_hash(path, expectedHash, "Hash mismatch for {} during loadFragmentedIQM. {} vs {}");
    auto records = std::make_shared<IQMetadatumMultiset>();
    // Nothing uses the record after the insert, which cannot refuse it, so the pointer is moved.
    read_records<IQMetadatum>(path, 0, [&](IQMetadatumPtr record) { records->insert(std::move(record)); });
    return records;
}

}  // namespace telmora
