// One hit per signal: paths whose tracks meet a stronger hit's track are part of it, tracks
// that stay apart are separate hits however close, and a strong hit's weak sidelobes are its own.

#include <gtest/gtest.h>

#include <vector>

#include "client/signal_search/hit_grouping.h"

namespace telmora {
namespace {

struct Path {
    double snr;
    std::int64_t start;
    std::int64_t drift;
};

struct Case {
    const char* name;
    std::vector<Path> paths;
    std::int64_t rows;  // rows with data of a 1024-row window
    std::vector<std::int64_t> hit_starts;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Grouping : public testing::TestWithParam<Case> {};

TEST_P(Grouping, KeepsOneHitPerSignal) {
    const Case& c = GetParam();
    std::vector<PathCandidate> candidates;
    for (const Path& p : c.paths) {
        PathCandidate candidate;
        candidate.snr = p.snr;
        candidate.start_column = p.start;
        candidate.drift = p.drift;
        candidates.push_back(candidate);
    }
    const auto hits = group_candidates(candidates, c.rows, 1024);
    std::vector<std::int64_t> starts;
    for (const PathCandidate& hit : hits) starts.push_back(hit.start_column);
    EXPECT_EQ(starts, c.hit_starts);
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, Grouping,
    testing::Values(
        Case{"a_path_crossing_a_strong_tone", {{40.0, 900, 200}, {500.0, 1000, 0}}, 1024, {1000}},
        Case{"parallel_tracks_apart_on_a_long_window", {{50.0, 1000, 300}, {40.0, 1006, 300}}, 1024, {1000, 1006}},
        Case{"neighbouring_paths_of_one_tone", {{50.0, 1000, 300}, {45.0, 1002, 300}, {44.0, 1001, 301}}, 1024, {1000}},
        Case{"tracks_that_close_in_at_the_end", {{50.0, 1000, 300}, {40.0, 1010, 292}}, 1024, {1000}},
        Case{"a_faint_sidelobe_beside_a_strong_carrier", {{5000.0, 1000, 0}, {20.0, 1009, 0}}, 1024, {1000}},
        Case{"a_second_signal_beside_a_strong_carrier", {{5000.0, 1000, 0}, {80.0, 1009, 0}}, 1024, {1000, 1009}},
        // Tracks that would meet only in the rows of padding past the data stay apart.
        Case{"tracks_meeting_past_the_data", {{50.0, 1000, 100}, {40.0, 1020, 60}}, 256, {1000, 1020}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
