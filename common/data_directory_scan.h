#pragma once
// Names of the files a local backend's scan recognises in each of its folders
// (LocalBackendConfig::populate and friends, declared in config_struct.h).

#include <string>

namespace telmora::data_directory_scan {

// Raw recordings in "downloads", complete or still downloading.
bool is_download_file(const std::string& name);
// Collection files in "public" (details, metadata, numbered data files, IQ files, uuid).
bool is_public_file(const std::string& name);
// Collection files in "prep" and its "fragmented" folder (as public, plus checkpoints).
bool is_prep_file(const std::string& name);
// A collection-id folder directly in the data directory.
bool is_tags_folder(const std::string& name);
// A tag file, named by a UUID, inside a collection-id folder.
bool is_tag_file(const std::string& name);

}  // namespace telmora::data_directory_scan
