/*
 * Turns a small subset of Markdown into blocks of styled spans and draws them in the current ImGui
 * window. parse_markdown() first sorts lines into headings, bullets, paragraphs and blanks, then
 * parse_markdown_spans() splits the text of each block into plain, emphasised, strong and link
 * pieces. paint_markdown() walks the result and drives a MarkdownPainter through matching begin
 * and end calls, so parsing does not depend on ImGui. The ImGui painter carries its position on
 * the line from one span to the next, which lets mixed styles wrap as one text.
 */
#include "common/gui/markdown.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/gui/wrapped_text.h"

namespace telmora {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
// The cast matters because isalnum is undefined for negative values, which bytes of UTF-8 text can
// have where char is signed.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Also strips '\r', so that files with CRLF line ends parse the same and their empty lines count
// as blank. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_space(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A backslash before any other character stays in the text: "C:\temp" is unchanged because 't' is
// not listed.
bool is_escapable(char c) {
    static constexpr std::string_view kEscapable = "\\`*_{}[]()#+-.!";
    return kEscapable.find(c) != std::string_view::npos;
}

// Text of a link label or emphasis, with backslash escapes resolved.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Steps over the backslash so that the next character is copied unexamined: "a\*b" becomes
        // "a*b". A backslash at the very end is kept.
        if (s[i] == '\\' && i + 1 < s.size() && is_escapable(s[i + 1])) ++i;
        out += s[i];
    }
    return out;
}

// Both views point into the scanned text and are valid only as long as it is. The label still
// contains its escapes.
struct LinkMatch {
    std::size_t end = 0;  // one past the closing parenthesis
    std::string_view label;
    std::string_view url;
};

// A link "[label](url)" starting at the '[' at `open`.
std::optional<LinkMatch> match_link(std::string_view s, std::size_t open) {
    // For "[a](b)" the label ends at 2, the parenthesis closes at 5, and `end` is 6. An escaped
    // "\]" does not close the label. A trailing backslash can carry `i` past the end of the text,
    // which the bounds test after the loop covers.
    std::size_t i = open + 1;
    while (i < s.size() && s[i] != ']') {
        if (s[i] == '\\') ++i;
        ++i;
    }
    if (i + 1 >= s.size() || s[i + 1] != '(') return std::nullopt;
    const std::size_t close_label = i;
    // The first ')' ends the address, so an address cannot contain one; backslashes in it have no
    // special meaning.
    const std::size_t close_url = s.find(')', close_label + 2);
    if (close_url == std::string_view::npos) return std::nullopt;
    return LinkMatch{close_url + 1, s.substr(open + 1, close_label - open - 1),
                     trim(s.substr(close_label + 2, close_url - close_label - 2))};
}

// The closing marker of an emphasis opened at `open` with `marker` (one or two of * or _).
std::optional<std::size_t> match_emphasis(std::string_view s, std::size_t open, std::string_view marker) {
    const std::size_t inner = open + marker.size();
    // A marker followed by a space opens nothing, which keeps "2 * 3" literal.
    if (inner >= s.size() || is_space(s[inner])) return std::nullopt;
    // Underscores inside words (snake_case names) are not markup.
    if (marker[0] == '_' && open > 0 && is_word_char(s[open - 1])) return std::nullopt;
    // Searching from inner + 1 guarantees at least one enclosed character and makes s[j - 1] a
    // valid access.
    for (std::size_t j = s.find(marker, inner + 1); j != std::string_view::npos; j = s.find(marker, j + 1)) {
        if (s[j - 1] == '\\' || is_space(s[j - 1])) continue;
        const std::size_t after = j + marker.size();
        // A single marker must not close on half of a double one. The extra step and the loop's
        // own j + 1 pass both characters, so "*a**b*" closes at index 5 and encloses "a**b".
        if (marker.size() == 1 && after < s.size() && s[after] == marker[0]) {
            ++j;  // part of a double marker
            continue;
        }
        // The counterpart of the opening rule: in "_foo_bar_" the middle underscore is passed over
        // and the last one closes.
        if (marker[0] == '_' && after < s.size() && is_word_char(s[after])) continue;
        return j;
    }
    return std::nullopt;
}

// Holds a block whose inline markup is not parsed yet. Continuation lines are joined first, so
// emphasis or a link may run across a line break in the source.
struct RawBlock {
    MarkdownBlockKind kind;
    int level;
    std::string text;
};

}  // namespace

// Scans left to right, collecting plain characters and flushing them before each styled span, so
// the spans stay in text order: "a **b** c" gives plain "a ", strong "b", plain " c". Styles do
// not nest, because the text inside a marker pair is only unescaped and not parsed again.
std::vector<MarkdownSpan> parse_markdown_spans(std::string_view s) {
    std::vector<MarkdownSpan> spans;
    std::string plain;
    // Never adds an empty span. The clear is needed because a moved-from string has no specified
    // content.
    auto flush_plain = [&] {
        if (!plain.empty()) spans.push_back({MarkdownStyle::plain, std::move(plain), {}, false});
        plain.clear();
    };

    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size() && is_escapable(s[i + 1])) {
            plain += s[i + 1];
            i += 2;
            continue;
        }
        const bool image = c == '!' && i + 1 < s.size() && s[i + 1] == '[';
        if (c == '[' || image) {
            // If no link matches, the character falls through to plain text; after an unmatched
            // '!' the '[' gets its own turn in the next round.
            if (auto link = match_link(s, image ? i + 1 : i)) {
                flush_plain();
                spans.push_back({MarkdownStyle::link, unescape(link->label), std::string(link->url), image});
                i = link->end;
                continue;
            }
        }
        if (c == '*' || c == '_') {
            const bool twice = i + 1 < s.size() && s[i + 1] == c;
            const std::string marker(twice ? 2 : 1, c);
            if (auto close = match_emphasis(s, i, marker)) {
                flush_plain();
                spans.push_back({twice ? MarkdownStyle::strong : MarkdownStyle::emphasis,
                                 unescape(s.substr(i + marker.size(), *close - i - marker.size())), {}, false});
                // Continues behind the closing marker: for "**b**" at index 0, `close` is 3 and
                // scanning resumes at 5.
                i = *close + marker.size();
                continue;
            }
            // An unmatched double marker stays literal as a whole.
            plain += marker;
            i += marker.size();
            continue;
        }
        plain += c;
        ++i;
    }
    flush_plain();
    return spans;
}

std::vector<MarkdownBlock> parse_markdown(std::string_view text) {
    std::vector<RawBlock> raw;
    bool open = false;  // the last block takes continuation lines
    std::size_t start = 0;
    // The `<=` lets the text after the last newline be handled even when it is empty. Once `end`
    // reaches the text size, `start` becomes size + 1 and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;

        const std::string_view content = trim(line);
        if (content.empty()) {
            // Runs of blank lines collapse into one block, and blank lines at the start of the
            // text yield none.
            if (!raw.empty() && raw.back().kind != MarkdownBlockKind::blank)
                raw.push_back({MarkdownBlockKind::blank, 0, {}});
            open = false;
            continue;
        }
        int indent = 0;
        for (char c : line) {
            // A tab counts as four columns, wherever it stands.
            if (c == ' ') indent += 1;
            else if (c == '\t') indent += 4;
            else break;
        }

        const std::size_t hashes = content.find_first_not_of('#');
        // A space must follow the hashes, so "#tag" remains ordinary text. A line made of hashes
        // alone gives npos, which is tested before it could be used as an index.
        if (hashes > 0 && (hashes == std::string_view::npos || is_space(content[hashes]))) {
            // Deeper headings are drawn at the deepest supported level; a line of only hashes also
            // lands there, since npos is the largest value.
            const int level = static_cast<int>(std::min<std::size_t>(hashes, MarkdownConfig::kHeadingLevels));
            const std::string_view title = hashes == std::string_view::npos ? "" : trim(content.substr(hashes));
            raw.push_back({MarkdownBlockKind::heading, level, std::string(title)});
            open = false;
            continue;
        }
        // The content is already trimmed, so a lone "-" is too short to be a bullet, and
        // "**bold**" fails the space test.
        if (content.size() >= 2 && (content[0] == '*' || content[0] == '-' || content[0] == '+') &&
            is_space(content[1])) {
            // Two columns make one level: an indent of 0 gives level 1, 2 gives level 2, and a tab
            // gives level 3.
            raw.push_back({MarkdownBlockKind::bullet, indent / 2 + 1, std::string(trim(content.substr(2)))});
            open = true;
            continue;
        }
        // Continuation lines join the last bullet or paragraph with a single space, whatever their
        // own indentation.
        if (open) {
            raw.back().text += ' ';
            raw.back().text += content;
        } else {
            raw.push_back({MarkdownBlockKind::paragraph, 0, std::string(content)});
            open = true;
        }
    }
    // One pop is enough, because blank blocks never stand next to each other.
    if (!raw.empty() && raw.back().kind == MarkdownBlockKind::blank) raw.pop_back();

    std::vector<MarkdownBlock> blocks;
    blocks.reserve(raw.size());
    for (auto& block : raw) blocks.push_back({block.kind, block.level, parse_markdown_spans(block.text)});
    return blocks;
}

void paint_markdown(const std::vector<MarkdownBlock>& blocks, MarkdownPainter& painter) {
    for (const auto& block : blocks) {
        switch (block.kind) {
            case MarkdownBlockKind::blank:
                painter.blank_line();
                // Goes on with the next block of the loop, so a blank gets no spans and no end
                // call.
                continue;
            case MarkdownBlockKind::heading:
                painter.begin_heading(block.level);
                break;
            case MarkdownBlockKind::bullet:
                painter.begin_bullet(block.level);
                break;
            case MarkdownBlockKind::paragraph:
                painter.begin_paragraph();
                break;
        }
        for (const auto& span : block.spans) painter.span(span);
        switch (block.kind) {
            case MarkdownBlockKind::heading:
                painter.end_heading(block.level);
                break;
            case MarkdownBlockKind::bullet:
                painter.end_bullet(block.level);
                break;
            // Only paragraphs get here, as blanks have already left through the continue above.
            default:
                painter.end_paragraph();
                break;
        }
    }
}

namespace {

// Skips the continuation bytes of a multi-byte character so that a forced break never splits one.
// Needs p < end, since the first byte is stepped over unchecked.
const char* next_utf8_char(const char* p, const char* end) {
    ++p;
    while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
    return p;
}

// Draws spans into the current ImGui window, wrapping word by word so that a
// paragraph of mixed styles flows like one text.
class ImGuiMarkdownPainter final : public MarkdownPainter {
public:
    explicit ImGuiMarkdownPainter(const MarkdownConfig& config) : config_(config) {}

    void begin_heading(int level) override {
        same_line_ = false;
        ImFont* font = heading(level).font;
        // Remembered so that end_heading() pops only a font that was really pushed; with a null
        // font the heading uses the current one.
        font_pushed_ = font != nullptr;
        if (font_pushed_) ImGui::PushFont(font);
    }
    void end_heading(int level) override {
        if (font_pushed_) ImGui::PopFont();
        font_pushed_ = false;
        if (heading(level).separator) ImGui::Separator();
    }
    void begin_bullet(int level) override {
        same_line_ = false;
        // Wrapped lines of a bullet line up with its first word, not with the bullet.
        const float hang = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.x;
        // With a font size of 13 and a spacing of 8, `hang` is 21, so level 1 text is indented by
        // 21 and level 2 by 34. The value is kept so that end_bullet() takes back exactly the same
        // amount.
        bullet_indent_ = static_cast<float>(level - 1) * ImGui::GetFontSize() + hang;
        ImGui::Indent(bullet_indent_);
        const float text_x = ImGui::GetCursorPosX();
        ImGui::SetCursorPosX(text_x - hang);
        ImGui::Bullet();
        ImGui::SameLine(text_x);
        first_after_bullet_ = true;
    }
    void end_bullet(int) override {
        // begin_bullet() leaves the line open for text. If none was drawn, it has to be ended
        // here, or the next block would start beside the bullet.
        if (first_after_bullet_) ImGui::NewLine();
        ImGui::Unindent(bullet_indent_);
    }
    void begin_paragraph() override { same_line_ = false; }
    void end_paragraph() override {}
    void blank_line() override { ImGui::NewLine(); }

    void span(const MarkdownSpan& span) override {
        const ImGuiStyle& style = ImGui::GetStyle();
        ImVec4 colour = style.Colors[ImGuiCol_Text];
        if (span.style == MarkdownStyle::emphasis) colour = style.Colors[ImGuiCol_CheckMark];
        if (span.style == MarkdownStyle::link) colour = style.Colors[ImGuiCol_ButtonHovered];
        // Stays pushed while the pieces are drawn, because decorate() takes the colour of its
        // underline and overprint from it.
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        draw_wrapped(span);
        ImGui::PopStyleColor();
    }

private:
    const MarkdownHeadingFormat& heading(int level) const {
        // Clamping keeps the index valid for any level, including 0.
        return config_.headings[std::clamp(level, 1, MarkdownConfig::kHeadingLevels) - 1];
    }

    // Each round draws as much as fits on the current line as one text item, then moves on.
    // same_line_ holds across calls and tells whether the next piece continues the previous item's
    // line.
    void draw_wrapped(const MarkdownSpan& span) {
        const char* p = span.text.data();
        const char* const end = p + span.text.size();
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        while (p < end) {
            // Room left on the line: after the previous item when continuing it,
            // else from the cursor (line start, or just after a bullet).
            const float right = ImGui::GetContentRegionMaxAbs().x;
            // After an item, ImGui's cursor is already on the next line, so the end of the
            // previous item has to come from CursorPosPrevLine.
            const float avail = right - (same_line_ ? window->DC.CursorPosPrevLine.x : window->DC.CursorPos.x);
            ImFont* font = ImGui::GetFont();
            const float scale = ImGui::GetFontSize() / font->FontSize;
            const char* brk = font->CalcWordWrapPositionA(scale, p, end, std::max(avail, 1.0f));
            // Nothing fits in the remaining width. The first retry clears same_line_, and the next
            // one forces out a character, so the loop always advances.
            if (brk <= p) {
                if (same_line_) {  // the next word fits only on a new line
                    same_line_ = false;
                    while (p < end && is_space(*p)) ++p;
                    continue;
                }
                brk = next_utf8_char(p, end);  // not even one word fits: break inside it
            }
            // Zero spacing, because the gap between two spans is whatever spaces their own text
            // contains.
            if (same_line_) ImGui::SameLine(0.0f, 0.0f);
            first_after_bullet_ = false;
            ImGui::TextUnformatted(p, brk);
            decorate(span, p, brk);
            p = brk;
            // Only the last piece of a span leaves the line open for the next span. The test comes
            // before the spaces are skipped: if nothing but spaces is left after a wrap, the line
            // is full and the next span starts a new one.
            same_line_ = p >= end;
            while (p < end && is_space(*p)) ++p;
        }
    }

    // Uses the rectangle and hover state of the last item, so it must run right after the text is
    // drawn. It runs once per wrapped piece: only the piece under the mouse is underlined, but
    // each piece opens the link.
    void decorate(const MarkdownSpan& span, const char* begin, const char* end) {
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
        if (span.style == MarkdownStyle::strong) {
            // No bold text font: overprinting one pixel to the right reads as bold.
            draw->AddText(ImVec2(min.x + 1.0f, min.y), colour, begin, end);
        }
        if (span.style != MarkdownStyle::link || !ImGui::IsItemHovered()) return;
        draw->AddLine(ImVec2(min.x, max.y), max, colour);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        gui::wrapped_tooltip(std::string(config_.link_icon != nullptr ? config_.link_icon : "") + " " + span.url);
        // Reached only while the piece is hovered. The callback receives the whole label and
        // address, not just the wrapped part.
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) && config_.link_callback != nullptr)
            config_.link_callback({span.text, span.url, span.image, config_.user_data});
    }

    // Held by reference, so the configuration must outlive the painter.
    const MarkdownConfig& config_;
    bool same_line_ = false;
    bool first_after_bullet_ = false;
    bool font_pushed_ = false;
    float bullet_indent_ = 0.0f;
};

}  // namespace

// Parses the text again on each call, so the cost recurs every frame it is shown. Needs an open
// ImGui window to draw into.
void render_markdown(std::string_view text, const MarkdownConfig& config) {
    ImGuiMarkdownPainter painter(config);
    paint_markdown(parse_markdown(text), painter);
}

}  // namespace telmora
