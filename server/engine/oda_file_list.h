#pragma once
// The archive's file list ("oda_files_valid.fb"): one list entry per raw file in
// listing order, read into an ordered file set and written from records.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/engine/open_data_archive_file.h"

namespace telmora {

inline constexpr const char* kOdaFileListName = "oda_files_valid.fb";

// True when the bytes pass the verifier for the list with its default options
// (which also refuses an entry without an object name).
bool verify_oda_file_list(std::span<const std::uint8_t> bytes);

// The records of a verified list, each with `id` set to its position; nullopt when
// the bytes do not verify. A list without entries gives an empty set. An entry whose
// text is not UTF-8 is left out; when `refused` is given, it receives one message per
// such entry ("Entry <position>: <field> ... is not valid UTF-8").
std::optional<ODAFileSet> read_oda_file_list(std::span<const std::uint8_t> bytes,
                                             std::vector<std::string>* refused = nullptr);

// The list buffer (no file identifier, no size prefix) of the records in the given order.
std::vector<std::uint8_t> write_oda_file_list(const std::vector<std::shared_ptr<OpenDataArchiveFile>>& files);

}  // namespace telmora
