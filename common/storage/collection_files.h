#pragma once
// Names of every file of a collection, formed from the collection directory and basename.
// The *_mkdirs variants also create the missing parent directories (writers use them)
// and throw std::filesystem::filesystem_error when that fails.

#include <cstddef>
#include <cstdint>
#include <string>

namespace telmora {

inline constexpr const char* kFragmentedDirName = "fragmented";

// A uuid file holds one uuid on its first line: readers take no more than its start.
inline constexpr std::size_t kUuidFileReadBytes = 4096;

std::string chk_path(const std::string& directory, const std::string& basename);
std::string tmc_path(const std::string& directory, const std::string& basename);
std::string uuid_path(const std::string& directory, const std::string& basename);
std::string tmm_path(const std::string& directory, const std::string& basename, bool fragmented);
std::string iqm_path(const std::string& directory, const std::string& basename, bool fragmented);
std::string tms_path(const std::string& directory, const std::string& basename, std::uint64_t number,
                     bool fragmented);
std::string iqs_path(const std::string& directory, const std::string& basename, std::uint64_t number,
                     bool fragmented);

std::string chk_path_mkdirs(const std::string& directory, const std::string& basename);
std::string tmc_path_mkdirs(const std::string& directory, const std::string& basename);
std::string tmm_path_mkdirs(const std::string& directory, const std::string& basename, bool fragmented);
std::string iqm_path_mkdirs(const std::string& directory, const std::string& basename, bool fragmented);
std::string tms_path_mkdirs(const std::string& directory, const std::string& basename, std::uint64_t number,
                            bool fragmented);
std::string iqs_path_mkdirs(const std::string& directory, const std::string& basename, std::uint64_t number,
                            bool fragmented);

}  // namespace telmora
