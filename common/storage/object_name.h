#pragma once
// The name of the observed object, which names a collection: it becomes the collection
// record's description and from there reaches the details files, the collection item,
// the raw-data export's JSON document and the names of exported files, all of which take
// UTF-8 only. A name that is not UTF-8 is refused before anything is written.

#include <stdexcept>
#include <string>
#include <string_view>

namespace telmora {

// A name that cannot name a collection.
struct InvalidObjectName : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Empty when `name` can name a collection; otherwise why not, with the bad bytes shown
// as "\xNN".
std::string object_name_fault(std::string_view name);

// Throws InvalidObjectName with the text of `object_name_fault` when `name` cannot name a
// collection.
void require_valid_object_name(std::string_view name);

}  // namespace telmora
