/*
 * Pins down the English text table: the two-level tag catalogue and a selection of the other
 * texts. Tag labels are found by position, a primary index and then a secondary one, so the tests
 * check the counts, the names at chosen positions and the descriptions that entries share. The
 * last test goes through the lookup by language number, while the others build the English table
 * directly.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace telmora {
namespace {

TEST(Strings, CatalogueHasSixPrimariesWithTheirSecondaryCounts) {
    const auto strings = make_english_strings();
    const auto& labels = strings->tag_dialog.tag_labels;
    const std::vector<std::size_t> expected_counts{1, 6, 3, 4, 6, 1};
    // ASSERT, because the loop indexes the expected counts by the position in the labels.
    ASSERT_EQ(labels.size(), expected_counts.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].secondary_labels.size(), expected_counts[i]) << "primary " << i;
    }
}

struct LabelCase {
    std::size_t primary;
    std::size_t secondary;
    const char* primary_name;
    const char* secondary_name;
};

// A label that keeps its name but moves fails here. A new entry placed before "Pulsar", for
// example, would shift it away from 3/1.
TEST(Strings, LabelsSitAtTheirIdentifyingPositions) {
    const LabelCase cases[] = {
        {0, 0, "I don't know", "---"},
        {1, 0, "Interference", "I don't know"},
        {1, 1, "Interference", "Earth-based communication"},
        {1, 3, "Interference", "Man-made satellite/spacecraft communication"},
        {1, 5, "Interference", "Other"},
        {2, 1, "Receiver Artifact", "Local Oscillator Spur"},
        {2, 2, "Receiver Artifact", "Other"},
        {3, 1, "Astrophysical", "Pulsar"},
        {3, 2, "Astrophysical", "Fast Radio Burst"},
        {4, 1, "SETI Candidate", "Beacon-like"},
        {4, 3, "SETI Candidate", "Radar-like"},
        {4, 4, "SETI Candidate", "Non-intentional"},
        {5, 0, "Other", "---"},
    };
    const auto strings = make_english_strings();
    const auto& labels = strings->tag_dialog.tag_labels;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primary << "/" << c.secondary);
        // Both indexes are checked before use, so a shortened catalogue ends the test instead of
        // reading past its end.
        ASSERT_LT(c.primary, labels.size());
        ASSERT_LT(c.secondary, labels[c.primary].secondary_labels.size());
        EXPECT_EQ(labels[c.primary].name, c.primary_name);
        EXPECT_EQ(labels[c.primary].secondary_labels[c.secondary].name, c.secondary_name);
    }
}

TEST(Strings, DontKnowAndOtherShareTheirDescriptionsEverywhere) {
    const auto strings = make_english_strings();
    const auto& labels = strings->tag_dialog.tag_labels;
    const std::string dont_know = labels.front().description;
    const std::string other = labels.back().description;
    EXPECT_EQ(dont_know, "If you're not sure what this is, choose this option.");
    EXPECT_EQ(other, "If you know what this is, but it's not an option above, choose this");
    // Runs over primaries 1 to 4 of the six. The first and last are left out because their single
    // entry is "---", described as "Not applicable".
    for (std::size_t p = 1; p + 1 < labels.size(); ++p) {
        const auto& secondary = labels[p].secondary_labels;
        EXPECT_EQ(secondary.front().name, "I don't know") << p;
        EXPECT_EQ(secondary.front().description, dont_know) << p;
        EXPECT_EQ(secondary.back().name, "Other") << p;
        EXPECT_EQ(secondary.back().description, other) << p;
    }
    EXPECT_EQ(labels[0].secondary_labels[0].description, "Not applicable");
    EXPECT_EQ(labels[5].secondary_labels[0].description, "Not applicable");
}

TEST(Strings, TextsAreTheSystemsOwn) {
    const auto s = make_english_strings();
    EXPECT_EQ(s->explorer_title, "Telmora Explorer");
    EXPECT_EQ(s->listen_to_audio, "Lisen to Audio");
    EXPECT_EQ(s->buttons.delete_text, "Delete");
    EXPECT_EQ(s->eula.eula_prompt, "To continue, please accept the EULA detailed below.");
    // The placeholders are part of the text: strftime-style fields here and a printf-style number
    // with six decimals below. Code that fills them in depends on their kind and order.
    EXPECT_EQ(s->signal_info.center_time_format, "Center Time: %Y-%m-%d %H:%M:%S");
    EXPECT_EQ(s->signal_info.bandwidth_format, "Bandwidth: %0.6f MHz");
}

// Numbers without a language of their own, negative ones included, give English rather than an
// error or null.
TEST(Strings, EveryLanguageValueGivesAFreshEnglishTable) {
    for (const int language : {0, 1, 5, -3}) {
        const auto s = make_strings(language);
        EXPECT_EQ(s->engine_title, "Telmora Engine") << language;
    }
    // Both tables exist until the comparison is done, so different addresses prove that no table
    // is shared between callers.
    EXPECT_NE(make_strings(0).get(), make_strings(0).get());
}

}  // namespace
}  // namespace telmora
