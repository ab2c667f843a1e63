#pragma once
// Names of a tag's labels in the tag-label catalogue. A tag's label positions come from
// backends and files, so any position outside the catalogue (unset is -1) reads as the
// catalogue's last label; an empty list reads as "--".

#include <cstdint>
#include <string>
#include <vector>

#include "common/strings.h"

namespace telmora {

// The position a primary label index stands for; -1 when the catalogue is empty.
std::int64_t primary_label_position(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id);
// The position a secondary label index stands for within the primary's list; -1 when empty.
std::int64_t secondary_label_position(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id,
                                      std::int64_t secondary_id);

std::string primary_label_name(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id);
std::string secondary_label_name(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id,
                                 std::int64_t secondary_id);

// The same over the catalogue of a strings file.
std::int64_t primary_label_position(const Strings& strings, std::int64_t primary_id);
std::int64_t secondary_label_position(const Strings& strings, std::int64_t primary_id, std::int64_t secondary_id);
std::string primary_label_name(const Strings& strings, std::int64_t primary_id);
std::string secondary_label_name(const Strings& strings, std::int64_t primary_id, std::int64_t secondary_id);

}  // namespace telmora
