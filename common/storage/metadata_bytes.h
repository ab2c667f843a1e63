#pragma once
// A collection's tile index files as the viewer reads them, from their complete content.
// Unlike the plain loaders, these take nothing on trust: every byte must belong to a whole
// 88-byte record and every record's keys must lie within the collection its record
// describes (TileIndexLimits). Anything else raises std::runtime_error naming the file,
// the record (its byte and keys) and the value, so a damaged index refuses its collection
// instead of losing tiles silently. Hash checks, where wanted, are the caller's.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/storage/tel_metadatum.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// `file` names the index in messages (a path or a file name).
void check_collection_tmm(std::span<const std::uint8_t> bytes, const TMCMetadata& record, const std::string& file);
void check_collection_iqm(std::span<const std::uint8_t> bytes, const TMCMetadata& record, const std::string& file);

// The checked index as a set; a record repeating the keys of an earlier one is dropped
// with `skipDuplicates` and refused without.
std::shared_ptr<TelMetadatumSet> load_collection_tmm(std::span<const std::uint8_t> bytes, const TMCMetadata& record,
                                                     const std::string& file, bool skipDuplicates);
std::shared_ptr<IQMetadatumSet> load_collection_iqm(std::span<const std::uint8_t> bytes, const TMCMetadata& record,
                                                    const std::string& file, bool skipDuplicates);

}  // namespace telmora
