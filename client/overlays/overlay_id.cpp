/*
 * Checks an id in one pass from left to right, refusing it at the first character that breaks the
 * form.
 */
#include "client/overlays/overlay_id.h"

namespace telmora {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_overlay_id(std::string_view id) {
    std::size_t i = 0;
    while (i < id.size() && is_lower_alnum(id[i])) ++i;
    if (i == 0) return false;
    int parts = 0;
    while (i < id.size()) {
        if (id[i] != '.') return false;
        ++i;
        const std::size_t start = i;
        while (i < id.size() && (is_lower_alnum(id[i]) || id[i] == '_')) ++i;
        // Refuses an empty part, as in "com." or "com..x".
        if (i == start) return false;
        ++parts;
    }
    // "com" alone ends here with no parts.
    return parts >= 1;
}

}  // namespace telmora
