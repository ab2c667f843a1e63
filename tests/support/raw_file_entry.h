#pragma once
// Catalogue entry of a local GUPPI raw file, taken from its block headers, for
// test file lists: the link is the base URL joined with the file's name.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/engine/open_data_archive_file.h"

namespace telmora::test {

// Throws std::runtime_error naming the file when it cannot be read as raw data or when
// its object name (`object`, or the header's source name when that is empty) cannot name
// a collection.
std::shared_ptr<OpenDataArchiveFile> raw_file_entry(const std::filesystem::path& raw, const std::string& base_url,
                                                    const std::string& object = "");

// Writes the list of `files` (ids set to their positions) to `out` through "<out>.tmp"
// and a rename, so a reader never sees half a list.
void write_oda_list_file(const std::filesystem::path& out, std::vector<std::shared_ptr<OpenDataArchiveFile>> files);

}  // namespace telmora::test
