#include "tests/support/iq_tile_damage.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/storage/collection_files.h"
#include "common/storage/iq_tile_table.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

void change_iq_tile_scale(const std::filesystem::path& public_dir, const std::string& basename,
                          const IQMetadatum& tile) {
    const std::string path = iqs_path(public_dir.string(), basename, tile.file, false);
    auto bytes = read_file_bytes(path);
    if (tile.startBytes + tile.sizeBytes > bytes.size())
        throw std::runtime_error(fmt::format("{} holds no tile {}", path, tile.key_string()));
    const std::uint8_t* start = bytes.data() + tile.startBytes;
    const fb::IQSampleTile* stored = verified_iq_tile(start, tile.sizeBytes);
    if (stored == nullptr) throw std::runtime_error(fmt::format("{}: tile {} is no IQ tile", path, tile.key_string()));
    // The field's place from the table's vtable, as the generated reader finds it.
    const auto* table = reinterpret_cast<const std::uint8_t*>(stored);
    const std::uint8_t* vtable = table - flatbuffers::ReadScalar<flatbuffers::soffset_t>(table);
    const flatbuffers::voffset_t field = fb::IQSampleTile::VT_SCALE;
    const flatbuffers::voffset_t at = field < flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable)
                                          ? flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable + field)
                                          : 0;
    if (at == 0) throw std::runtime_error(fmt::format("{}: tile {} stores no scale", path, tile.key_string()));
    const std::uint8_t* scale = table + at;
    // The top byte of the little-endian float: one exponent bit makes the scale 4 times
    // larger or smaller, still a finite number.
    bytes[static_cast<std::size_t>(scale - bytes.data()) + 3] ^= 0x01;
    write_file_bytes(path, bytes);
}

}  // namespace telmora::test
