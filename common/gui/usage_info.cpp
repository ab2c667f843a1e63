/*
 * Cuts the help text from the front in one pass: each round takes a heading line and the body
 * after it off the view and appends the pair to a YAML sequence. After a round the view is empty
 * or starts at the next '#', so the loop also ends at once for a text whose first non-blank
 * character isn't '#'.
 */
#include "common/gui/usage_info.h"

#include <algorithm>
#include <string>

namespace telmora {

namespace {

constexpr std::string_view kBlanks = " \n\r\t";

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

YAML::Node split_usage_info(std::string_view text, spdlog::logger& logger) {
    YAML::Node sections(YAML::NodeType::Sequence);
    const size_t start = text.find_first_not_of(kBlanks);
    text = start == std::string_view::npos ? std::string_view() : text.substr(start);

    size_t previous_depth = 0;
    while (!text.empty() && text.front() == '#') {
        const size_t depth = std::min(text.find_first_not_of('#'), text.size());
        // The start value 0 forces the first heading to depth 1. Depths 1, 2, 3, 1 pass, since
        // going back up may skip levels; 1, 3 stops at the 3.
        if (depth > previous_depth + 1) {
            logger.error("Invalid usage info section depth: {}", depth);
            break;
        }
        const size_t line_end = std::min(text.find('\n'), text.size());
        // The mark is followed by one separating character before the title.
        const std::string_view title = line_end > depth + 1 ? trim(text.substr(depth + 1, line_end - depth - 1))
                                                            : std::string_view();
        text.remove_prefix(std::min(line_end + 1, text.size()));

        const size_t body_end = std::min(text.find('#'), text.size());
        const std::string_view body = trim(text.substr(0, body_end));
        text.remove_prefix(body_end);

        YAML::Node section;
        // Depth 3 gives 4 blanks; the loop condition makes depth at least 1, so the subtraction
        // can't wrap.
        section["heading"] = std::string(2 * (depth - 1), ' ') + std::string(title) + "##howto";
        section["body"] = std::string(body);
        sections.push_back(section);
        previous_depth = depth;
    }
    return sections;
}

}  // namespace telmora
