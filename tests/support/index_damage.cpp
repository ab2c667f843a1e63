#include "tests/support/index_damage.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/storage/tel_metadatum.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

namespace {

std::size_t key_offset(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& index, std::size_t record,
                       IndexKey key) {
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
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return static_cast<std::int64_t>(value);
}

void set_index_key(const std::filesystem::path& index, std::size_t record, IndexKey key, std::int64_t value) {
    auto bytes = read_file_bytes(index);
    const std::size_t at = key_offset(bytes, index, record, key);
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    write_file_bytes(index, bytes);
}

void cut_index_end(const std::filesystem::path& index, std::size_t bytes) {
    const auto size = std::filesystem::file_size(index);
    if (bytes > size) throw std::runtime_error(fmt::format("{} holds fewer than {} bytes", index.string(), bytes));
    std::filesystem::resize_file(index, size - bytes);
}

}  // namespace telmora::test
