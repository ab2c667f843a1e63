/*
 * Walks the page from left to right and tries a match only where the character before is not a
 * letter, digit or underscore. A match is filed in the set its extension selects and skipped
 * whole; a failed try moves on by one character.
 */
#include "client/backends/collection_file_names.h"

#include <array>

namespace telmora {

namespace {

constexpr std::size_t kBasenameLength = 32;

bool is_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the mention starting at `start` (the extension's set in `which`), or 0.
std::size_t match_at(std::string_view page, std::size_t start, int& which) {
    // The position in this list is what `which` reports, so the order must stay that of `sets` in
    // scan_collection_file_names, where 3 means tms.
    static constexpr std::array<std::string_view, 4> kExtensions{"uuid", "tmc", "tmm", "tms"};
    // The shortest mention is 32 digits plus four characters such as ".tmc"; this test also keeps
    // the loop below inside the page.
    if (page.size() - start < kBasenameLength + 4) return 0;
    for (std::size_t i = 0; i < kBasenameLength; ++i) {
        if (!is_lower_hex(page[start + i])) return 0;
    }
    std::size_t at = start + kBasenameLength;
    if (at < page.size() && page[at] == '-') ++at;
    std::size_t digits = 0;
    while (at < page.size() && is_digit(page[at])) {
        // Twenty digits pass, a twenty-first rejects the mention.
        if (++digits > kMaxDataFileDigits) return 0;
        ++at;
    }
    if (at >= page.size() || page[at] != '.') return 0;
    ++at;
    for (std::size_t k = 0; k < kExtensions.size(); ++k) {
        const std::string_view extension = kExtensions[k];
        if (page.substr(at, extension.size()) != extension) continue;
        const std::size_t end = at + extension.size();
        // ".tmcx" and ".tms_1" are no mentions, while ".tmc.bak" counts as one because a dot ends
        // the word.
        if (end < page.size() && is_word(page[end])) continue;
        which = static_cast<int>(k);
        return end - start;
    }
    return 0;
}

}  // namespace

CollectionFileNames scan_collection_file_names(std::string_view page) {
    CollectionFileNames names;
    std::set<std::string>* sets[] = {&names.uuid, &names.tmc, &names.tmm, &names.tms};
    std::size_t start = 0;
    while (start < page.size()) {
        const bool boundary = start == 0 || !is_word(page[start - 1]);
        int which = -1;
        const std::size_t length = boundary ? match_at(page, start, which) : 0;
        if (length == 0) {
            ++start;
            continue;
        }
        std::string basename(page.substr(start, kBasenameLength));
        if (which == 3) names.tms_mentions.emplace_back(basename, std::string(page.substr(start, length)));
        sets[which]->insert(std::move(basename));
        start += length;
    }
    return names;
}

}  // namespace telmora
