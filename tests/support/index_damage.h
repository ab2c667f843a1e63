#pragma once
// Damage done to a written tile index file (.tmm or .iqm), as a cut copy or a hand edit
// leaves it, for tests of the readers that must refuse it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace telmora::test {

// The four keys of a record in stored order: ti, fi, then tz or fes, then fz or ci.
enum class IndexKey : std::size_t { ti = 0, fi = 1, third = 2, fourth = 3 };

// Key of record number `record` (0 = first); both throw std::runtime_error for a record
// the file does not hold whole.
std::int64_t index_key(const std::filesystem::path& index, std::size_t record, IndexKey key);
void set_index_key(const std::filesystem::path& index, std::size_t record, IndexKey key, std::int64_t value);

// Drops the last `bytes` bytes of the file.
void cut_index_end(const std::filesystem::path& index, std::size_t bytes);

// Records the digests of the collection's index files as they now are in its clear details
// file, as a writer that produced the damaged index would have: readers then meet the damage
// itself, not a digest that differs. Returns the new details file's digest (its central hash).
std::string reseal_index_digests(const std::filesystem::path& public_dir, const std::string& basename);

}  // namespace telmora::test
