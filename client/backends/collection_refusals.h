#pragma once
// Why a listing refused a collection. A damaged collection is one whose files do not match
// the hashes recorded for them or whose tile index does not match its record (a cut or
// altered file); every other refusal (a collection record this version cannot read, a
// missing file, a failed lookup) is told apart from it, so that damage does not pass for a
// collection of another version.

#include <map>
#include <string>

namespace telmora {

struct CollectionRefusal {
    bool damaged = false;
    std::string reason;  // the listing's own words, one line
};

// Collection id (basename) to why it was refused.
using CollectionRefusals = std::map<std::string, CollectionRefusal>;

}  // namespace telmora
