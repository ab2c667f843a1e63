/*
 * Tests texts character by character against two fixed forms, rejecting upper-case hex digits so
 * that one id has one spelling.
 */
#include "common/storage/identifier_checks.h"

namespace telmora {

namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool is_collection_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Zero-based places of the hyphens after 8, 4, 4 and 4 digits.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i])) return false;
    }
    return true;
}

}  // namespace telmora
