#pragma once
// The collection record as a cloud database item (TMCMetadata::to_item) and the
// number texts it uses. Numbers are written without any locale.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/storage/attribute_value.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// Decimal digits, no sign, no leading zeros.
std::string unsigned_integer_text(std::uint64_t value);
// Decimal digits with a leading "-" when negative.
std::string signed_integer_text(std::int64_t value);
// printf "%f": integer part, point, six decimals, no exponent. A database number
// cannot hold infinity or NaN: those raise std::domain_error naming `attribute`.
std::string real_number_text(double value, std::string_view attribute);

}  // namespace telmora
