#pragma once
// How the file sink names its output: the rules a typed file name must follow, the
// automatic name of a recording and the checks that keep every output inside its folder.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace telmora {

// "Valid", or why the typed stem cannot name a file in `output_dir`: "Can't be empty",
// "Only a-z A-Z 0-9 _ - . allowed", "Can't be . or .." or "Unable to construct filename".
std::string validate_file_stem(const std::string& stem, const std::filesystem::path& output_dir);

// "<object>_<YYYYMMDD_HHMMSS>" of the local time `when`; characters of the object outside
// A-Z a-z 0-9 _ + . - become "_", so the name never leaves the output folder. The object
// is cut so that the stem holds at most max_bytes.
std::string auto_file_stem(const std::string& object, std::time_t when, std::size_t max_bytes);

// The output folder: a relative folder is taken from the share directory.
std::filesystem::path resolve_output_dir(const std::string& output_dir, const std::filesystem::path& share);

// The output paths, the folder joined with stem + each suffix, when every file name is a
// single component directly inside the folder of at most 255 bytes; nullopt otherwise.
std::optional<std::vector<std::filesystem::path>> output_paths(const std::filesystem::path& dir,
                                                                 const std::string& stem,
                                                                 const std::vector<std::string>& suffixes);

// The stem itself when none of its files exists, else the first free "<stem>_1",
// "<stem>_2", ...; nullopt when no free name of a legal length is found.
std::optional<std::string> first_free_stem(const std::filesystem::path& dir, const std::string& stem,
                                           const std::vector<std::string>& suffixes);

}  // namespace telmora
