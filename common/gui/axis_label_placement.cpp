/*
 * Chooses label positions along one axis in two stages. First each label gets the span it would
 * take inside the room, or none if it cannot fit or cover its tick. Then spans are accepted
 * greedily, each tested against those already accepted; a rejected label keeps an empty result.
 */
#include "common/gui/axis_label_placement.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace telmora::gui {
namespace {

struct Span {
    double start;
    double end;
    bool moved;  // off the centre of its tick, at an end of the room
};

// A distance of exactly gap is enough: with gap 5, a span ending at 20 is clear of one starting at
// 25, not of one at 24.
bool clear_of(const Span& span, const std::vector<Span>& placed, double gap) {
    return std::all_of(placed.begin(), placed.end(), [&](const Span& other) {
        return span.end + gap <= other.start || other.end + gap <= span.start;
    });
}

}  // namespace

std::vector<std::optional<double>> place_axis_labels(const std::vector<AxisLabelExtent>& labels, double low,
                                                     double high, double gap) {
    std::vector<std::optional<double>> starts(labels.size());
    std::vector<std::size_t> order(labels.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return labels[a].tick < labels[b].tick; });

    // Where each label can stand inside the room while it covers its tick.
    std::vector<std::optional<Span>> spans(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const AxisLabelExtent& label = labels[i];
        // The negated comparisons also reject NaN. Room for the whole label is required by
        // std::clamp below, whose upper bound must not be under its lower one.
        if (!std::isfinite(label.tick) || !(label.length > 0.0) || !(high - low >= label.length)) continue;
        const double centred = label.tick - label.length / 2.0;
        const double start = std::clamp(centred, low, high - label.length);
        // In a room of 0 to 100, a label of length 20 at tick 98 moves from 88 to 80 and still
        // covers its tick; at tick 105 it would end at 100, so it is dropped.
        if (label.tick < start || label.tick > start + label.length) continue;
        spans[i] = Span{start, start + label.length, start != centred};
    }

    std::vector<Span> placed;
    const auto place_if_clear = [&](std::size_t i) {
        if (!clear_of(*spans[i], placed, gap)) return;
        placed.push_back(*spans[i]);
        starts[i] = spans[i]->start;
    };
    for (const bool moved : {false, true}) {
        for (const std::size_t i : order) {
            if (spans[i] && spans[i]->moved == moved) place_if_clear(i);
        }
    }
    return starts;
}

}  // namespace telmora::gui
