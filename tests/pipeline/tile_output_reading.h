#pragma once
// Reading back what the stage-1 tile writers wrote: whole files, metadata records and
// the tile bytes a record points at.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/storage/tel_metadatum.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

inline void append_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The records of a metadata file, in file order.
template <typename Metadatum>
std::vector<std::shared_ptr<Metadatum>> read_records(const std::filesystem::path& path) {
    const auto bytes = read_file_bytes(path);
    std::vector<std::shared_ptr<Metadatum>> records;
    for (std::size_t at = 0; at + kMetadatumRecordBytes <= bytes.size(); at += kMetadatumRecordBytes) {
        MetadatumRecord record{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kMetadatumRecordBytes, record.begin());
        records.push_back(Metadatum::from_record(record));
    }
    return records;
}

// The bytes a record describes, taken from `dataPath(record.file)`.
template <typename Metadatum, typename PathOf>
std::vector<std::uint8_t> tile_bytes(const Metadatum& record, PathOf dataPath) {
    const auto file = read_file_bytes(dataPath(record.file));
    if (record.stopByte > file.size()) return {};
    return {file.begin() + static_cast<std::ptrdiff_t>(record.startBytes),
            file.begin() + static_cast<std::ptrdiff_t>(record.stopByte)};
}

// Every regular file under `folder` by name, with its bytes.
inline std::map<std::string, std::vector<std::uint8_t>> folder_contents(const std::filesystem::path& folder) {
    std::map<std::string, std::vector<std::uint8_t>> contents;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) contents[entry.path().filename().string()] = read_file_bytes(entry.path());
    }
    return contents;
}

}  // namespace telmora::test
