/*
 * Finds candidate paths in one strip of one window by filling a summing tree twice: once with
 * columns in order for rising frequencies, once mirrored for falling ones. run() reads the tiles,
 * estimates the noise level per column, and for each direction fills the tree, sums it and
 * collects local peaks. Both directions use the noise measured on the first pass, which must
 * therefore come first. The tree and row buffer are reused from call to call, so an object serves
 * one thread at a time.
 */
#include "client/signal_search/strip_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "client/signal_search/block_tiles.h"
#include "client/signal_search/broadband_mask.h"

namespace telmora {
namespace {

// Columns kept beyond a tree block's paths, so that the broadband mask sees whole
// segments and their neighbours there, as in the overlapping block of the other direction.
constexpr std::int64_t kMargin = 2 * kBurstSegment;
// Sixteen sums at a time are tested against the threshold (SSE, which every x86-64 has)
// before any is looked at alone: in noise almost none reaches it.
constexpr std::int64_t kLane = 16;

// Reduces sixteen sums to four maxima and compares those. It reads all sixteen floats, so the
// caller must have a full lane; a sum equal to the threshold counts as reaching it.
bool any_reaches(const float* sums, __m128 threshold) {
    const __m128 most = _mm_max_ps(_mm_max_ps(_mm_loadu_ps(sums), _mm_loadu_ps(sums + 4)),
                                   _mm_max_ps(_mm_loadu_ps(sums + 8), _mm_loadu_ps(sums + 12)));
    return _mm_movemask_ps(_mm_cmpge_ps(most, threshold)) != 0;
}

// Near column 0 a strip's start less the drift reach can be negative, and plain integer division
// would round that towards zero, which is up.
std::int64_t down_to_segment(std::int64_t column) {
    return Level0Grid::floor_div(column, kBurstSegment) * kBurstSegment;
}

std::int64_t up_to_segment(std::int64_t column) { return down_to_segment(column + kBurstSegment - 1); }

struct Found {
    float sum;
    std::int64_t place;
    std::int64_t drift;
    float fraction;  // of a step, from -0.5 to 0.5
};

// Where between the steps the sums peak, from the best sums one step either side.
float peak_fraction(float before, float at, float after) {
    const float curvature = before - 2.0f * at + after;
    if (!(curvature < 0.0f)) return 0.0f;
    return std::clamp(0.5f * (before - after) / curvature, -0.5f, 0.5f);
}

}  // namespace

// The plan is held by reference and must outlive the search.
StripSearch::StripSearch(const SearchPlan& plan) : plan_(plan), tree_(plan.window_rows(), max_block_width(plan)) {}

std::int64_t StripSearch::max_block_width(const SearchPlan& plan) {
    std::int64_t widest = 0;
    for (const SearchStrip& strip : plan.strips()) widest = std::max(widest, strip.end_column - strip.first_column);
    // Segment rounding adds less than a segment at each end.
    return widest + plan.max_drift_bins() + 2 * (kMargin + kBurstSegment);
}

std::int64_t StripSearch::working_bytes(const SearchPlan& plan) {
    const std::int64_t tree = plan.window_rows() * (max_block_width(plan) + 16);
    // The baseline is estimated over the block of both directions, which is wider than either tree
    // block by up to the drift reach.
    const std::int64_t samples = BandBaseline::kSampleRows * (max_block_width(plan) + plan.max_drift_bins());
    return static_cast<std::int64_t>(sizeof(float)) * (tree + samples);
}

bool StripSearch::run(TileCache& cache, const SearchWindow& window, const SearchStrip& strip,
                      const std::atomic<bool>& cancel, std::vector<PathCandidate>& candidates) {
    const std::int64_t drift = plan_.max_drift_bins();
    const std::int64_t first = plan_.first_column();
    const std::int64_t end = plan_.end_column();
    // For a strip of columns 4096 to 5120 and a reach of 100, rising paths need 4096 to 5220,
    // falling ones 3996 to 5120, and the block covers both. Each span is then widened to segments
    // and the margin, and cut at the region's edges.
    const Span block{std::max(first, down_to_segment(strip.first_column - drift) - kMargin),
                     std::min(end, up_to_segment(strip.end_column + drift) + kMargin)};
    const Span rising{std::max(first, down_to_segment(strip.first_column) - kMargin), block.end};
    const Span falling{block.first, std::min(end, up_to_segment(strip.end_column) + kMargin)};

    const BlockTiles tiles(cache, plan_.grid(), window.first_row, window.first_row + window.rows, block.first,
                           block.end);
    if (cancel.load()) return false;
    const BandBaseline baseline = estimate_band_baseline(tiles, window.first_row, window.rows, block.first, block.end);
    // True means the strip is finished, here without candidates; false is kept for cancellation,
    // which leaves the whole window unfinished.
    if (!baseline.has_data) return true;

    fill_tree(tiles, baseline, window, rising, false);
    if (!tree_.run(&cancel)) return false;
    // Noise from the drift-0 sums of the strip's own columns, which both directions share.
    const float* steady = tree_.sums(0);
    // These sums lie in the tree, so they must be taken before the falling pass refills it. Place
    // 0 of the tree is column rising.first, hence the offsets.
    std::vector<float> sums(steady + (strip.first_column - rising.first), steady + (strip.end_column - rising.first));
    const DriftNoise noise = drift_noise(sums);
    // Without a positive spread, NaN included, no SNR can be formed, so the strip ends with no
    // candidates.
    if (!(noise.deviation > 0.0)) return true;
    collect(strip, rising, false, noise, candidates);

    if (drift == 0) return true;
    fill_tree(tiles, baseline, window, falling, true);
    if (!tree_.run(&cancel)) return false;
    collect(strip, falling, true, noise, candidates);
    return true;
}

// The tree's begin() sets the width before any input row is written. Rows of data are divided by
// the level, masked, and only then copied, in order or mirrored.
void StripSearch::fill_tree(const BlockTiles& tiles, const BandBaseline& baseline, const SearchWindow& window,
                            Span span, bool falling) {
    const std::int64_t width = span.end - span.first;
    tree_.begin(width, plan_.max_drift_bins());
    row_.resize(static_cast<std::size_t>(width));
    // Multiplying by the inverse level; 0 marks a column without a level, whose cells take the fill.
    thread_local std::vector<float> inverse;
    inverse.resize(static_cast<std::size_t>(width));
    // The levels start at the block's first column, which can lie below the span's.
    const std::int64_t offset = span.first - baseline.first_column;
    for (std::int64_t i = 0; i < width; ++i) {
        const float level = baseline.level[static_cast<std::size_t>(offset + i)];
        inverse[static_cast<std::size_t>(i)] = level > 0.0f ? 1.0f / level : 0.0f;
    }
    const float fill = baseline.fill;
    for (std::int64_t t = 0; t < tree_.rows(); ++t) {
        float* in = tree_.input_row(t);
        // A window of 1024 with 1000 rows of data gets 24 rows of fill, which are never read from
        // the tiles.
        if (t >= window.rows) {
            std::fill(in, in + width, fill);
            continue;
        }
        float* row = row_.data();
        tiles.read_row(window.first_row + t, span.first, span.end, row);
        for (std::int64_t i = 0; i < width; ++i) {
            const float value = row[i] * inverse[static_cast<std::size_t>(i)];
            // NaN is the only value unequal to itself. The inverse is tested as well because a
            // column without a level would otherwise give 0, which looks like a real cell without
            // power.
            row[i] = (value == value && inverse[static_cast<std::size_t>(i)] != 0.0f) ? value : fill;
        }
        // Done in true column order, before mirroring, so that the segments lie on the same
        // columns in both directions.
        mask_broadband_bursts(row, span.first, width, fill);
        // Mirroring makes a falling path rise: in a span of columns 0 to 99, a path from column 90
        // down to 85 runs from place 9 up to 14.
        if (falling) {
            std::reverse_copy(row, row + width, in);
        } else {
            std::copy(row, row + width, in);
        }
    }
}

void StripSearch::collect(const SearchStrip& strip, Span span, bool falling, const DriftNoise& noise,
                          std::vector<PathCandidate>& candidates) const {
    const std::int64_t width = span.end - span.first;
    const std::int64_t max_drift = plan_.max_drift_bins();
    const float threshold = static_cast<float>(noise.sum_at(plan_.snr()));
    const __m128 lane_threshold = _mm_set1_ps(threshold);
    // Tree places of the strip's own start columns.
    const std::int64_t own_first = falling ? span.end - strip.end_column : strip.first_column - span.first;
    const std::int64_t own_end = falling ? span.end - strip.first_column : strip.end_column - span.first;
    std::vector<Found> found;
    thread_local std::vector<const float*> rows;
    rows.resize(static_cast<std::size_t>(max_drift + 1));
    for (std::int64_t k = 0; k <= max_drift; ++k) rows[static_cast<std::size_t>(k)] = tree_.sums(k);
    // Mirrored steady paths have the same cells as the rising ones, so falling starts at 1 lest
    // they be reported twice.
    for (std::int64_t k = falling ? 1 : 0; k <= max_drift; ++k) {
        const float* sums = rows[static_cast<std::size_t>(k)];
        // A path from place g ends at g + k, which must lie inside the block: with 1000 columns
        // and a drift of 10, the last start is 989.
        const std::int64_t valid = width - k;
        const std::int64_t stop = std::min(own_end, valid);
        for (std::int64_t lane = own_first; lane < stop; lane += kLane) {
            const std::int64_t lane_end = std::min(lane + kLane, stop);
            // A short last lane skips the quick test, which would read past the stop.
            if (lane_end - lane == kLane && !any_reaches(sums + lane, lane_threshold)) continue;
            for (std::int64_t g = lane; g < lane_end; ++g) {
                const float value = sums[g];
                if (value < threshold) continue;
                // Neighbours are compared even beyond the strip's own columns, so the slope of a
                // stronger path next door is not taken for a peak. Equal neighbours are both kept.
                if ((g > 0 && sums[g - 1] > value) || (g + 1 < valid && sums[g + 1] > value)) continue;
                bool peak = true;
                float best[2] = {-1.0f, -1.0f};  // the best sums one step slower and one faster; -1: none
                for (int side = 0; side < 2 && peak; ++side) {
                    // The step slower or faster is missing at drift 0 and at the largest drift;
                    // best then stays -1 and the fraction is 0.
                    const std::int64_t other = side == 0 ? k - 1 : k + 1;
                    if (other < 0 || other > max_drift) continue;
                    const float* near = rows[static_cast<std::size_t>(other)];
                    const std::int64_t near_valid = width - other;
                    for (std::int64_t h = std::max<std::int64_t>(0, g - 1); h <= g + 1 && h < near_valid; ++h) {
                        if (near[h] > value) peak = false;
                        best[side] = std::max(best[side], near[h]);
                    }
                }
                if (!peak) continue;
                const float fraction =
                    best[0] >= 0.0f && best[1] >= 0.0f ? peak_fraction(best[0], value, best[1]) : 0.0f;
                found.push_back({value, g, k, fraction});
            }
        }
    }
    if (found.size() > kMaxCandidates) {
        const auto keep = found.begin() + static_cast<std::ptrdiff_t>(kMaxCandidates);
        // Only moves the largest sums to the front, in no set order, which is cheaper than a full
        // sort.
        std::nth_element(found.begin(), keep, found.end(), [](const Found& a, const Found& b) { return a.sum > b.sum; });
        found.resize(kMaxCandidates);
    }
    for (const Found& f : found) {
        PathCandidate candidate;
        candidate.snr = noise.snr(f.sum);
        // Undoes the mirroring: place 9 in a span ending at 100 is column 90, and a drift of 5
        // with a fraction of 0.2 becomes -5.2.
        candidate.start_column = falling ? span.end - 1 - f.place : span.first + f.place;
        candidate.drift = falling ? -f.drift : f.drift;
        candidate.fine_drift = falling ? -(f.drift + f.fraction) : f.drift + f.fraction;
        candidate.fine_start = static_cast<double>(candidate.start_column);
        candidates.push_back(candidate);
    }
}

}  // namespace telmora
