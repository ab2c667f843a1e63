#pragma once
// A small markdown renderer for ImGui: the subset the help, EULA, about and error
// texts use. Headings (#, ##, ###) with their own fonts and an optional separator,
// paragraphs wrapped at the window width, bullets (*, -, + with two spaces per
// level), emphasis (*a*, _a_), strong text (**a**, __a__) and links [text](url)
// or images ![alt](url), which are shown as links. A blank line ends a paragraph;
// other line breaks inside a paragraph are spaces.

#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace telmora {

enum class MarkdownStyle { plain, emphasis, strong, link };

struct MarkdownSpan {
    MarkdownStyle style = MarkdownStyle::plain;
    std::string text;
    std::string url;      // links only
    bool image = false;   // links only: written as ![alt](url)

    bool operator==(const MarkdownSpan&) const = default;
};

enum class MarkdownBlockKind { heading, paragraph, bullet, blank };

struct MarkdownBlock {
    MarkdownBlockKind kind = MarkdownBlockKind::paragraph;
    int level = 0;  // heading 1..3, bullet nesting 1.., otherwise 0
    std::vector<MarkdownSpan> spans;

    bool operator==(const MarkdownBlock&) const = default;
};

std::vector<MarkdownBlock> parse_markdown(std::string_view text);

// Inline markup of one paragraph, heading or bullet text.
std::vector<MarkdownSpan> parse_markdown_spans(std::string_view text);

struct MarkdownLinkData {
    std::string_view text;
    std::string_view url;
    bool is_image = false;
    void* user_data = nullptr;
};
using MarkdownLinkCallback = void (*)(const MarkdownLinkData& link);

struct MarkdownHeadingFormat {
    ImFont* font = nullptr;  // null: the current font
    bool separator = false;  // a separator line under the heading
};

struct MarkdownConfig {
    static constexpr int kHeadingLevels = 3;
    MarkdownLinkCallback link_callback = nullptr;
    const char* link_icon = "";  // shown before the target in a link's tooltip
    MarkdownHeadingFormat headings[kHeadingLevels];
    void* user_data = nullptr;
};

// What the renderer does with the parsed blocks; ImGui does it in render_markdown,
// and tests record it.
class MarkdownPainter {
public:
    virtual ~MarkdownPainter() = default;
    virtual void begin_heading(int level) = 0;
    virtual void end_heading(int level) = 0;
    virtual void begin_bullet(int level) = 0;
    virtual void end_bullet(int level) = 0;
    virtual void begin_paragraph() = 0;
    virtual void end_paragraph() = 0;
    virtual void blank_line() = 0;
    virtual void span(const MarkdownSpan& span) = 0;
};

void paint_markdown(const std::vector<MarkdownBlock>& blocks, MarkdownPainter& painter);

// Draws the text into the current ImGui window.
void render_markdown(std::string_view text, const MarkdownConfig& config);

}  // namespace telmora
