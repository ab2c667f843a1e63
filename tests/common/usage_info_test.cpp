/*
 * Runs split_usage_info over a table of small texts and checks both the YAML sequence it returns
 * and what it logs. Each SplitCase becomes one parameterised test: the splitter gets a logger that
 * writes into a string stream, sections_of turns the returned nodes into plain Section values, and
 * those are compared in order. Stream and logger are made anew for each case, so a message logged
 * by one case cannot reach another.
 */
#include "common/gui/usage_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

namespace telmora {
namespace {

struct Section {
    std::string heading;
    std::string body;
    bool operator==(const Section&) const = default;
};

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<Section> expected;
    std::string error;  // logged, empty when none
};

std::vector<Section> sections_of(const YAML::Node& node) {
    std::vector<Section> result;
    for (const auto& section : node)
        result.push_back({section["heading"].as<std::string>(), section["body"].as<std::string>()});
    return result;
}

class SplitUsageInfo : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitUsageInfo, MakesSectionsInTextOrder) {
    const SplitCase& c = GetParam();
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log);
    spdlog::logger logger("usage_info_test", sink);
    // Only the message itself is written, with no time, level or logger name around the text
    // searched below.
    logger.set_pattern("%v");
    const YAML::Node sections = split_usage_info(c.text, logger);
    // This holds for the empty text too: no sections must still come back as a sequence, not as a
    // null node.
    ASSERT_TRUE(sections.IsSequence());
    EXPECT_EQ(sections_of(sections), c.expected);
    if (c.error.empty())
        EXPECT_EQ(log.str(), "");
    else
        EXPECT_NE(log.str().find(c.error), std::string::npos) << log.str();
}

// Each level below the first indents the heading by two spaces, so "### Grandchild" at depth 3
// gets 2 * (3 - 1) = 4. A jump in depth ends the split but keeps what came before: in
// depth_jump_stops A stays, while both C and the well-formed D after it are lost.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitUsageInfo,
    testing::Values(
        SplitCase{"nested",
                  "# Top\nIntro *text*.\n\nMore.\n## Child\nbody\n### Grandchild\ng\n#### Leaf\nl\n# Next\nn\n",
                  {{"Top##howto", "Intro *text*.\n\nMore."},
                   {"  Child##howto", "body"},
                   {"    Grandchild##howto", "g"},
                   {"      Leaf##howto", "l"},
                   {"Next##howto", "n"}},
                  ""},
        SplitCase{"blanks_trimmed", " \n\t# Title  \r\n\n  body \t\n\n", {{"Title##howto", "body"}}, ""},
        SplitCase{"heading_without_body", "# A\n## B\nb", {{"A##howto", ""}, {"  B##howto", "b"}}, ""},
        SplitCase{"depth_jump_stops", "# A\na\n### C\nc\n# D\nd", {{"A##howto", "a"}},
                  "Invalid usage info section depth: 3"},
        SplitCase{"first_heading_too_deep", "## A\na", {}, "Invalid usage info section depth: 2"},
        SplitCase{"text_before_first_heading", "preface\n# A\na", {}, ""},
        SplitCase{"empty", "", {}, ""},
        SplitCase{"last_line_without_break", "# A", {{"A##howto", ""}}, ""}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace telmora
