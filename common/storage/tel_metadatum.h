#pragma once
// Tile index records: one per stored tile, giving its keys, where its bytes lie and
// their BLAKE3 digest. On disk each is an 88-byte little-endian record; a metadata file
// (.tmm for spectrogram tiles, .iqm for IQ tiles) is nothing but such records.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <span>
#include <vector>

#include <spdlog/logger.h>

#include "common/storage/hex.h"

namespace telmora {

inline constexpr std::size_t kMetadatumRecordBytes = 88;
using MetadatumRecord = std::array<std::uint8_t, kMetadatumRecordBytes>;

// Largest tile a record may describe: data files stay below 2 GiB.
inline constexpr std::uint64_t kMaxTileBytes = (std::uint64_t{1} << 31) - 1;

// Index entry of one spectrogram tile at zoom (tz, fz).
class TelMetadatum {
public:
    TelMetadatum(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, std::uint64_t startBytes,
                 std::uint64_t sizeBytes, std::uint64_t file, const Bytes32& hash);
    // Search key: the four keys, every other field zero.
    TelMetadatum(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz);

    // Throws std::runtime_error when the stored position or size cannot describe a tile.
    static std::shared_ptr<TelMetadatum> from_record(const MetadatumRecord& record);

    void serialize(MetadatumRecord& record) const;
    std::string key_string() const;
    std::string to_string() const;

    const std::int64_t ti;
    const std::int64_t fi;
    const std::int64_t tz;
    const std::int64_t fz;
    const std::uint64_t startBytes;
    const std::uint64_t sizeBytes;
    const std::uint64_t stopByte;  // startBytes + sizeBytes, never stored
    const std::uint64_t file;
    const Bytes32 hash;
};

// Index entry of one IQ tile of front-end setting `fes` and channel `ci`.
class IQMetadatum {
public:
    IQMetadatum(std::int64_t ti, std::int64_t fi, std::int64_t fes, std::int64_t ci, std::uint64_t startBytes,
                std::uint64_t sizeBytes, std::uint64_t file, const Bytes32& hash);

    static std::shared_ptr<IQMetadatum> from_record(const MetadatumRecord& record);

    void serialize(MetadatumRecord& record) const;
    std::string key_string() const;
    std::string to_string() const;

    const std::int64_t ti;
    const std::int64_t fi;
    const std::int64_t fes;
    const std::int64_t ci;
    const std::uint64_t startBytes;
    const std::uint64_t sizeBytes;
    const std::uint64_t stopByte;
    const std::uint64_t file;
    const Bytes32 hash;
};

using TelMetadatumPtr = std::shared_ptr<TelMetadatum>;
using IQMetadatumPtr = std::shared_ptr<IQMetadatum>;

// Order by third key, fourth key, ti, fi (all signed): the tiles of one zoom pair (or one
// front-end setting and channel) are adjacent, in time and then frequency order.
struct TelMetadatumPtrComp {
    bool operator()(const TelMetadatumPtr& a, const TelMetadatumPtr& b) const;
};
struct IQMetadatumPtrComp {
    bool operator()(const IQMetadatumPtr& a, const IQMetadatumPtr& b) const;
};

// a comes before b or has the same keys.
bool metadatum_not_after(const TelMetadatum& a, const TelMetadatum& b);
bool metadatum_not_after(const IQMetadatum& a, const IQMetadatum& b);

using TelMetadatumSet = std::set<TelMetadatumPtr, TelMetadatumPtrComp>;
using TelMetadatumMultiset = std::multiset<TelMetadatumPtr, TelMetadatumPtrComp>;
using IQMetadatumSet = std::set<IQMetadatumPtr, IQMetadatumPtrComp>;
using IQMetadatumMultiset = std::multiset<IQMetadatumPtr, IQMetadatumPtrComp>;

// Writes the records in set order through a temporary file that replaces `path` only when
// complete. False (with an error line) on any failure, leaving the previous file in place.
// `hashHex`, when given, receives the BLAKE3 hex of the written file.
bool write_metadata_file(const std::string& path, const std::shared_ptr<TelMetadatumSet>& records,
                         std::shared_ptr<spdlog::logger> logger, std::string* hashHex = nullptr);
bool write_metadata_file(const std::string& path, const std::shared_ptr<IQMetadatumSet>& records,
                         std::shared_ptr<spdlog::logger> logger, std::string* hashHex = nullptr);

// Loaders throw std::runtime_error naming the file. A non-empty expected hash is checked
// against the whole file first. A stop offset above 0 ends the load at the first record
// starting at or after it. A trailing piece shorter than a record is ignored.
std::shared_ptr<TelMetadatumSet> loadTMM(const std::string& path, bool skipDuplicates,
                                         std::shared_ptr<spdlog::logger> logger, std::int64_t stopOffset,
                                         const std::string& expectedHash);
std::shared_ptr<IQMetadatumSet> loadIQM(const std::string& path, bool skipDuplicates,
                                        std::shared_ptr<spdlog::logger> logger, std::int64_t stopOffset,
                                        const std::string& expectedHash);
// The same over a fetched file's complete content, read in place. (A collection's index is
// read through the checked loaders of metadata_bytes.h.) These report through the logger and
// return null instead of throwing: on a hash mismatch (the expected hash must equal the
// BLAKE3 hex exactly), on an entry equal to an earlier one when duplicates are not skipped,
// and on a record that cannot describe a tile.
std::shared_ptr<TelMetadatumSet> loadTMM(std::span<const std::uint8_t> bytes, const bool& skipDuplicates,
                                         std::shared_ptr<spdlog::logger> logger, const std::int64_t& stopOffset,
                                         const std::string& expectedHash);
std::shared_ptr<IQMetadatumSet> loadIQM(std::span<const std::uint8_t> bytes, const bool& skipDuplicates,
                                        std::shared_ptr<spdlog::logger> logger, const std::int64_t& stopOffset,
                                        const std::string& expectedHash);
// Stage-1 fragments: records with equal keys are all kept, in file order.
std::shared_ptr<TelMetadatumMultiset> loadFragmentedTMM(const std::string& path,
                                                        std::shared_ptr<spdlog::logger> logger,
                                                        const std::string& expectedHash);
std::shared_ptr<IQMetadatumMultiset> loadFragmentedIQM(const std::string& path,
                                                       std::shared_ptr<spdlog::logger> logger,
                                                       const std::string& expectedHash);

}  // namespace telmora
