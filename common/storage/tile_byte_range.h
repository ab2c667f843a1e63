#pragma once
// The byte range of a tile as an index record (.tmm/.iqm) gives it. A record read from
// disk is untrusted: its range is held against the length of the data file it points
// into before any buffer is sized from it, so a damaged index cannot ask for memory the
// file could never fill.

#include <cstdint>
#include <cstdio>
#include <string>

namespace telmora {

// Empty when [start, start + size) lies inside a data file of file_length bytes; else
// the problem, naming the data file, the range and the file's length.
std::string tile_range_problem(const std::string& data_file, std::uint64_t start, std::uint64_t size,
                               std::uint64_t file_length);

// Throws std::runtime_error with the problem above (and the record's text) when the
// range does not lie inside the file.
void require_tile_in_file(const std::string& data_file, std::uint64_t start, std::uint64_t size,
                          std::uint64_t file_length, const std::string& record);

// Length in bytes of an open file; throws std::runtime_error naming the path on failure.
std::uint64_t open_file_length(int descriptor, const std::string& path);
std::uint64_t open_file_length(std::FILE* file, const std::string& path);

}  // namespace telmora
