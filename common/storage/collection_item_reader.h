#pragma once
// The viewer's reader of the collection items the public backend lists: the item's
// "metadata" map in this reader's dialect (top-level "tileWidth" and "tileHeight", optional
// "limitNumFFTs" and "version"). TelCollection's item constructor uses it too.
//
// A required attribute that is missing throws std::out_of_range "invalid map<K, T> key
// ({name})"; a number text that does not start with a number throws std::invalid_argument
// "invalid stoi argument" (stoull, stoll, stod alike), one outside its type std::out_of_range
// "stoi argument out of range". An attribute of another type than expected reads as empty
// text, false or an empty map or list. Because the basename and the uuids become map keys
// and path components, a basename that is not 32 lower-case hex digits or a uuid that is
// not canonical lower-case throws std::invalid_argument.

#include <memory>

#include "common/storage/attribute_value.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

std::shared_ptr<TMCMetadata> tmc_metadata_from_item(const AttributeMap& metadata);

}  // namespace telmora
