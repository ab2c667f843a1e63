#pragma once
// Whole-file reads and writes for tests that compare or prepare files byte for byte.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace telmora::test {

// The file's bytes; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

// Replaces the file's contents with `text`.
void write_file_text(const std::filesystem::path& path, const std::string& text);
void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Every regular file under `folder` (recursively) by its path relative to the folder, with
// its bytes: two snapshots compare equal exactly when nothing was added, removed or changed.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder);

// What changed between two snapshots, by file name ("added a; changed b; removed c"), for a
// failure message that does not print the files' bytes; empty when nothing did.
std::string snapshot_changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after);

// The temporary files a writer of `file` left beside it ("<name>.<anything>.tmp"); empty
// when none.
std::vector<std::string> temporaries_beside(const std::filesystem::path& file);

}  // namespace telmora::test
