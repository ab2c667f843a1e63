#pragma once
// A tag as an item of the cloud's tag tables: ids, names, region, times, votes and
// comments. The pictures and the view travel only in the tag object.

#include "client/backends/tag.h"
#include "common/storage/attribute_value.h"

namespace telmora {

// Stores `number` as a number value in fixed notation with six decimals ("%f"):
// 12.5 becomes "12.500000", 1.5e9 "1500000000.000000".
void set_number_attribute(AttributeValue& value, double number);

// Fills `item` with the tag's attributes. False, leaving `item` unchanged, when a bound
// of the tag region is not a finite number (no number text can hold it).
bool tag_to_item(AttributeMap& item, const Tag& tag);

}  // namespace telmora
