#pragma once
// The collection details file <directory>/<basename>.tmc: a collection record as a
// FlatBuffers buffer, in clear or enciphered with the collection's own key and IV.
// (TMCMetadata::to_flatbuffer and from_flatbuffer are defined with it.)

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "common/storage/tmc_metadata.h"
#include "tmc_metadata_generated.h"

namespace telmora {

// Writes through a temporary file that replaces the previous details file only when it is
// complete and synced. False (each failure logged) otherwise; a failure to create the
// directory throws std::filesystem::filesystem_error.
bool write_collection_details(const std::string& directory, const std::shared_ptr<TMCMetadata>& record,
                              std::shared_ptr<spdlog::logger> logger, bool encrypt);

// Reads a details file: enciphered when a key and IV are given (both or neither), then
// copied into the record. Null (with a warning) when the file is missing, empty, short,
// cannot be deciphered or does not verify. Throws NotARegularFile for a named pipe, socket
// or device at the path.
std::shared_ptr<TelCollection> read_collection_details(const std::string& path, std::shared_ptr<spdlog::logger> logger,
                                                       const Bytes32* key = nullptr, const Bytes16* iv = nullptr);

}  // namespace telmora
