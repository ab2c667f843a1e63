/*
 * Edits a written index file in place by reading it whole, changing bytes and writing it back, or
 * by truncating it. Both key functions go through one offset calculation, which refuses a record
 * that the file holds only in part. Resealing comes after the damage, since it hashes the files as
 * they stand at that moment.
 */
#include "tests/support/index_damage.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

namespace {

std::size_t key_offset(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& index, std::size_t record,
                       IndexKey key) {
    // Keys are 8 bytes each from the start of the record, so the third key of record 2 lies at 2 *
    // kMetadatumRecordBytes + 16.
    const std::size_t offset = record * kMetadatumRecordBytes + 8 * static_cast<std::size_t>(key);
    if ((record + 1) * kMetadatumRecordBytes > bytes.size())
        throw std::runtime_error(fmt::format("{} holds no whole record {}", index.string(), record));
    return offset;
}

}  // namespace

std::int64_t index_key(const std::filesystem::path& index, std::size_t record, IndexKey key) {
    const auto bytes = read_file_bytes(index);
    const std::size_t at = key_offset(bytes, index, record, key);
    std::uint64_t value = 0;
    // Least significant byte first: stored bytes 02 01 followed by six zeros give 258.
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return static_cast<std::int64_t>(value);
}

void set_index_key(const std::filesystem::path& index, std::size_t record, IndexKey key, std::int64_t value) {
    auto bytes = read_file_bytes(index);
    const std::size_t at = key_offset(bytes, index, record, key);
    // The shift works on the unsigned form, so a negative key keeps its two's-complement bits: -1
    // is stored as eight FF bytes.
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    write_file_bytes(index, bytes);
}

void cut_index_end(const std::filesystem::path& index, std::size_t bytes) {
    const auto size = std::filesystem::file_size(index);
    // Checked before the subtraction, which is unsigned and would wrap to a huge size. Cutting
    // exactly the whole size leaves an empty file.
    if (bytes > size) throw std::runtime_error(fmt::format("{} holds fewer than {} bytes", index.string(), bytes));
    std::filesystem::resize_file(index, size - bytes);
}

std::string reseal_index_digests(const std::filesystem::path& public_dir, const std::string& basename) {
    const std::string dir = public_dir.string();
    const auto logger = named_logger_or_silent("Local");
    const auto collection = read_collection_details(tmc_path(dir, basename), logger);
    if (!collection || !collection->metadata)
        throw std::runtime_error(fmt::format("{} holds no readable details of {}", dir, basename));
    const auto record = collection->metadata;
    // The index digests go into the details before these are written, and the details file is
    // hashed last because its bytes contain those digests.
    record->tmmHash = blake3_file_hex(tmm_path(dir, basename, false));
    if (record->enableIQ) record->iqmHash = blake3_file_hex(iqm_path(dir, basename, false));
    if (!write_collection_details(dir, record, logger, false))
        throw std::runtime_error(fmt::format("Could not write the details of {} into {}", basename, dir));
    return blake3_file_hex(tmc_path(dir, basename));
}

}  // namespace telmora::test
