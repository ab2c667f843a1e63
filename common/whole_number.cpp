/*
 * Parses numbers with the standard conversions and turns their exceptions into an empty optional.
 * Comparing the count of characters used with the text's size rejects trailing characters. The int
 * version narrows the 64-bit result after a range check.
 */
#include "common/whole_number.h"

#include <exception>
#include <limits>

namespace telmora {

std::optional<double> whole_double(const std::string& text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // For "12abc" the count is 2 against a size of 5. Leading white space counts as used, so " 12"
    // is accepted and "12 " is not.
    if (used != text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> whole_integer(const std::string& text) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text.size()) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<int> whole_int(const std::string& text) {
    const std::optional<std::int64_t> value = whole_integer(text);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

}  // namespace telmora
