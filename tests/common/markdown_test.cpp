/*
 * Tests Markdown handling in three stages: splitting a line into styled spans, grouping lines into
 * blocks, and turning blocks into output. The parser tests compare whole vectors, so a wrong
 * split, order or nesting level fails. Painting is checked twice, first with a painter that
 * records its calls as text, then with the ImGui renderer in a headless context. The rendering
 * tests work frame by frame: mouse state goes in, one frame is drawn, and height, width and
 * clicked links come out.
 */
#include "common/gui/markdown.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "tests/support/headless_imgui.h"

namespace telmora {
namespace {

using Kind = MarkdownBlockKind;
using Style = MarkdownStyle;

// These helpers build expected spans in the field order style, text, url, image flag. The url
// stays empty except for links.
MarkdownSpan plain(std::string text) { return {Style::plain, std::move(text), {}, false}; }
MarkdownSpan em(std::string text) { return {Style::emphasis, std::move(text), {}, false}; }
MarkdownSpan strong(std::string text) { return {Style::strong, std::move(text), {}, false}; }
// An image has the same style as a link and differs in its flag alone.
MarkdownSpan link(std::string text, std::string url, bool image = false) {
    return {Style::link, std::move(text), std::move(url), image};
}

struct SpanCase {
    const char* name;
    const char* text;
    std::vector<MarkdownSpan> spans;
};

class MarkdownSpans : public testing::TestWithParam<SpanCase> {};

TEST_P(MarkdownSpans, SplitsInlineMarkup) { EXPECT_EQ(parse_markdown_spans(GetParam().text), GetParam().spans); }

// Markup that does not qualify stays in the surrounding plain span and does not split it. An
// underscore inside a word, a star next to a space, an unclosed marker and a bracket without a
// target are all kept literally. A backslash is consumed, so \*not em\* yields *not em*. The
// underscore in the link target a_b must survive as part of the url.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownSpans,
    testing::Values(
        SpanCase{"Plain", "just text", {plain("just text")}},
        SpanCase{"Emphasis", "an *odd* word", {plain("an "), em("odd"), plain(" word")}},
        SpanCase{"Strong", "**Note:** read", {strong("Note:"), plain(" read")}},
        SpanCase{"UnderscoreStrong", "__all__ of it", {strong("all"), plain(" of it")}},
        SpanCase{"SnakeCaseIsNotMarkup", "set share_path and log_level", {plain("set share_path and log_level")}},
        SpanCase{"SpacedStarIsLiteral", "2 * 3 * 4", {plain("2 * 3 * 4")}},
        SpanCase{"UnclosedStrongIsLiteral", "**open", {plain("**open")}},
        SpanCase{"Escaped", "\\*not em\\*", {plain("*not em*")}},
        SpanCase{"Link",
                 "see [the site](https://example.org/a_b) now",
                 {plain("see "), link("the site", "https://example.org/a_b"), plain(" now")}},
        SpanCase{"Image", "![logo](logo.png)", {link("logo", "logo.png", true)}},
        SpanCase{"BracketsWithoutTarget", "[not a link] here", {plain("[not a link] here")}},
        SpanCase{"UnclosedTarget", "[x](http://a", {plain("[x](http://a")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkdownBlocks, HeadingsBulletsAndParagraphs) {
    // The "#hashtag" line lacks the space after the mark and so is a paragraph. The "continued"
    // line has no bullet mark of its own and belongs to the nested bullet above it.
    const char* text =
        "# Title\n"
        "## Sub *part*\n"
        "#### Deep\n"
        "#hashtag stays text\n"
        "\n\n"
        "First line\n"
        "joins the second.\n"
        "* one\n"
        "  - nested [link](https://x.org)\n"
        "    continued\n"
        "\n";
    // Four marks give level 3, so deeper headings are capped. The two empty lines collapse into
    // one blank block, and the empty line at the end yields none. Joined lines get a single space,
    // whatever the indentation: "    continued" becomes " continued". Two spaces before the dash
    // make a level 2 bullet.
    const std::vector<MarkdownBlock> expected = {
        {Kind::heading, 1, {plain("Title")}},
        {Kind::heading, 2, {plain("Sub "), em("part")}},
        {Kind::heading, 3, {plain("Deep")}},
        {Kind::paragraph, 0, {plain("#hashtag stays text")}},
        {Kind::blank, 0, {}},
        {Kind::paragraph, 0, {plain("First line joins the second.")}},
        {Kind::bullet, 1, {plain("one")}},
        {Kind::bullet, 2, {plain("nested "), link("link", "https://x.org"), plain(" continued")}},
    };
    EXPECT_EQ(parse_markdown(text), expected);
}

TEST(MarkdownBlocks, EmptyAndBlankTextsGiveNothing) {
    EXPECT_TRUE(parse_markdown("").empty());
    // Lines holding just spaces or tabs count as empty, and with no content around them not even a
    // blank block is produced.
    EXPECT_TRUE(parse_markdown("\n  \n\t\n").empty());
}

TEST(MarkdownBlocks, WindowsLineEndings) {
    // The carriage returns must vanish. One left behind would end up in the heading text or
    // between "b" and "c".
    const std::vector<MarkdownBlock> expected = {{Kind::heading, 1, {plain("A")}}, {Kind::paragraph, 0, {plain("b c")}}};
    EXPECT_EQ(parse_markdown("# A\r\nb\r\nc\r\n"), expected);
}

// Writes every painter call as one line.
class RecordingPainter final : public MarkdownPainter {
public:
    std::vector<std::string> calls;

    void begin_heading(int level) override { calls.push_back("heading " + std::to_string(level)); }
    void end_heading(int level) override { calls.push_back("/heading " + std::to_string(level)); }
    void begin_bullet(int level) override { calls.push_back("bullet " + std::to_string(level)); }
    void end_bullet(int level) override { calls.push_back("/bullet " + std::to_string(level)); }
    void begin_paragraph() override { calls.push_back("paragraph"); }
    void end_paragraph() override { calls.push_back("/paragraph"); }
    void blank_line() override { calls.push_back("blank"); }
    void span(const MarkdownSpan& span) override {
        // Indexed by the numeric value of the style, so the order must follow the MarkdownStyle
        // enumerators: plain, emphasis, strong, link.
        static const char* kStyles[] = {"plain", "em", "strong", "link"};
        std::string call = std::string(kStyles[static_cast<int>(span.style)]) + " '" + span.text + "'";
        if (span.style == Style::link) call += " -> " + span.url;
        calls.push_back(call);
    }
};

TEST(MarkdownPainting, CallsInDocumentOrder) {
    RecordingPainter painter;
    // Each block's spans must fall between its begin and end calls, while the blank line is a
    // single call with no end.
    paint_markdown(parse_markdown("# Help\nText **bold**.\n\n* [Home](https://h.org)\n"), painter);
    const std::vector<std::string> expected = {
        "heading 1", "plain 'Help'", "/heading 1",
        "paragraph", "plain 'Text '", "strong 'bold'", "plain '.'", "/paragraph",
        "blank",
        "bullet 1", "link 'Home' -> https://h.org", "/bullet 1",
    };
    EXPECT_EQ(painter.calls, expected);
}

// The ImGui renderer in a headless context: wrapping, heading fonts and link clicks.
class MarkdownRendering : public testing::Test {
protected:
    void SetUp() override {
        ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
        // Fonts have to be added before build_fonts, which prepares the atlas for the first frame.
        body_ = fonts.AddFontDefault();
        ImFontConfig big;
        big.SizePixels = 26.0f;
        heading_ = fonts.AddFontDefault(&big);
        imgui_.build_fonts();
        // The callback captures nothing and reaches the fixture's list through user_data. The "
        // image" suffix lets a test tell an image from a text link.
        config_.link_callback = [](const MarkdownLinkData& link) {
            auto* clicked = static_cast<std::vector<std::string>*>(link.user_data);
            clicked->push_back(std::string(link.url) + (link.is_image ? " image" : ""));
        };
        config_.user_data = &clicked_;
        config_.headings[0] = {heading_, true};
    }

    // Renders the text in a 300 px wide window; returns the height it took.
    float render(const char* text, ImVec2 mouse = ImVec2(-1.0f, -1.0f), bool mouse_down = false) {
        // ImGui evaluates mouse state when a frame starts, so it is written before new_frame. The
        // default of -1, -1 lies outside the window and hovers nothing. One call is one frame, so
        // a click takes two calls, pressed and then released.
        ImGui::GetIO().MousePos = mouse;
        ImGui::GetIO().MouseDown[0] = mouse_down;
        imgui_.new_frame(1.0f / 60.0f);
        imgui_.begin_window("doc", ImVec2(300.0f, 500.0f));
        const float top = ImGui::GetCursorPosY();
        render_markdown(text, config_);
        const float height = ImGui::GetCursorPosY() - top;
        // Has to be read before End, while the document window is still the current one.
        max_item_x_ = ImGui::GetCurrentWindow()->DC.CursorMaxPos.x;
        ImGui::End();
        imgui_.end_frame();
        return height;
    }

    // Declared first, so it is constructed before the other members and destroyed after them. The
    // two font pointers below belong to the font atlas and must not be freed here.
    test::HeadlessImGui imgui_;
    ImFont* body_ = nullptr;
    ImFont* heading_ = nullptr;
    MarkdownConfig config_;
    std::vector<std::string> clicked_;
    float max_item_x_ = 0.0f;
};

TEST_F(MarkdownRendering, LongParagraphWrapsInsideTheWindow) {
    std::string text;
    // Gives 120 words in alternating styles, so wrapping must also work where one span meets the
    // next.
    for (int i = 0; i < 40; ++i) text += "word *em* **strong** ";
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const float height = render(text.c_str());
    EXPECT_GT(height, 5.0f * line);
    EXPECT_LE(max_item_x_, 300.0f);
}

TEST_F(MarkdownRendering, HeadingUsesItsFont) {
    // Both texts show the same word, so the extra height comes from the heading treatment, with
    // its 26 px font.
    const float heading_height = render("# Title");
    const float body_height = render("Title");
    EXPECT_GT(heading_height, body_height + 10.0f);
}

TEST_F(MarkdownRendering, ClickOnLinkCallsBack) {
    // The link is the first item, at the window padding.
    const ImVec2 on_link(ImGui::GetStyle().WindowPadding.x + 3.0f, ImGui::GetStyle().WindowPadding.y + 3.0f);
    // ImGui finds the hovered window from windows that already exist, so one frame without the
    // mouse comes before the press.
    render("[site](https://example.org) and more");
    render("[site](https://example.org) and more", on_link, true);
    EXPECT_TRUE(clicked_.empty());  // pressing alone does not open it
    render("[site](https://example.org) and more", on_link, false);
    EXPECT_EQ(clicked_, std::vector<std::string>{"https://example.org"});

    // The same mouse position now falls on the word "plain", since the link has moved right. The
    // list still holds the earlier click, hence a size of 1 and not 0.
    render("plain [site](https://example.org)", on_link, true);
    render("plain [site](https://example.org)", on_link, false);
    EXPECT_EQ(clicked_.size(), 1u) << "a click beside the link opens nothing";
}

}  // namespace
}  // namespace telmora
