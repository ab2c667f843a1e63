#pragma once
// Collection ids and uuids become map keys and path components, so texts that arrive from
// outside are checked against their exact form before use.

#include <string_view>

namespace telmora {

// 32 lower-case hex digits: a collection basename.
bool is_collection_id(std::string_view text);
// 36 characters 8-4-4-4-12 of lower-case hex digits and hyphens.
bool is_canonical_uuid(std::string_view text);

}  // namespace telmora
