#pragma once
// The "Candidate Tags" review: the user labels, describes, selects, rejects and accepts
// the candidates of one renderer. The steps that change the list are functions of their
// own so that the window only wires them to its widgets.

#include <cstdint>
#include <memory>

#include "client/overlays/accept_tag_handler_iface.h"
#include "client/overlays/candidate_tag_queue.h"

namespace telmora {

class OverlayRenderer;

// Draws the window's content for the renderer's candidates and accept handler.
void show_candidate_tags(OverlayRenderer& renderer);

// "Edit Tag" changed: only the first selected candidate stays selected; the selected
// count becomes 1 or 0.
void keep_first_selected(CandidateTagQueue& queue);
// Primary label `index` chosen in the row of `row`: every selected candidate with another
// primary label, and the row's candidate, take it with secondary label 0.
void choose_primary_label(CandidateTagQueue& queue, CandidateTag& row, std::int64_t index);
// Secondary label `index` chosen in the row of `row`: every selected candidate with the
// row's primary label, and the row's candidate, take it.
void choose_secondary_label(CandidateTagQueue& queue, CandidateTag& row, std::int64_t index);
void reject_selected(CandidateTagQueue& queue);
// Hands every selected candidate (a copy each) to the handler; false when the list is empty.
bool accept_selected(CandidateTagQueue& queue, AcceptTagHandlerIface& handler);
// Once nothing is left to save: saved candidates leave the list (matched by uuid); failed
// ones stay to be accepted again.
void take_finished(CandidateTagQueue& queue, AcceptTagHandlerIface& handler);

}  // namespace telmora
