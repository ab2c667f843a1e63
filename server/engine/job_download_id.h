#pragma once
// Identifier of a job's file set: 64-bit FNV-1a over the download links in set
// order, without separators. The same files give the same id in any insertion order.

#include <cstdint>

#include "server/engine/open_data_archive_file.h"

namespace telmora {

inline constexpr std::uint64_t kFnv64OffsetBasis = 14695981039346656037ull;
inline constexpr std::uint64_t kFnv64Prime = 1099511628211ull;

std::uint64_t job_download_id(const ODAFileSet& files);

}  // namespace telmora
