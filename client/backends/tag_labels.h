#pragma once
// Names of a tag's labels in the tag-label catalogue. Indexes come from tag files and
// remote tables, so any index outside the catalogue is shown as the last label.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/strings.h"

namespace telmora {

// The index a label is shown under: itself inside 0..count-1, else count-1 (-1 for an
// empty list).
std::int64_t label_index(std::size_t count, std::int64_t index);

// The primary label's name; "--" when the catalogue is empty.
std::string label_for_index(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id);
// The secondary label's name within the (mapped) primary label; "--" when that list is empty.
std::string secondary_label_for_index(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id,
                                      std::int64_t secondary_id);

// The catalogue of the published configuration; empty when none is published.
std::vector<PrimaryLabel> current_tag_labels();

}  // namespace telmora
