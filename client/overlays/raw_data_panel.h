#pragma once
// Starting a raw-data run over a candidate's region and showing its progress: shared by
// the candidate review's raw-data panel and the tools that drive it, so both start and
// show a run the same way.

#include <optional>
#include <string>

#include "client/frontend/iq_proc_sinks/iq_proc_handler.h"
#include "common/portal_bounds.h"

namespace telmora {

inline constexpr const char* kRawDataPopup = "Processing Raw Data";

// Why a run cannot start: the title of the modal popup that says so, and its text.
struct RawDataRefusal {
    const char* popup;
    const char* text;
};

inline constexpr RawDataRefusal kNoTagSelected{"No Tag Selected", "No tag selected for demodulation."};
inline constexpr RawDataRefusal kNotEnoughMemory{"Not Enough Memory",
                                                 "Not enough memory (RAM) available to demodulate tag."};
inline constexpr RawDataRefusal kTooMuchData{"Too Much Data", "Too much data required to demodulate tag."};

// Why a run over `bounds` (null: no candidate selected) cannot start, checked in that
// order: a selected candidate, the memory the run needs, the length of its audio.
std::optional<RawDataRefusal> raw_data_refusal(const IQProcHandler& handler, const PortalBounds* bounds);

// Requests a run of processor `proc_id` over `bounds` after the handler's memory and
// length checks; returns the refusal's text (empty when requested). The caller opens
// kRawDataPopup in its current window.
std::string request_raw_data_run(IQProcHandler& handler, const PortalBounds& bounds, const std::string& proc_id);

// What Start does: requests the run, or refuses it, and opens the popup that says which
// (kRawDataPopup or the refusal's) in the current window. Returns that popup's title.
const char* start_raw_data_run(IQProcHandler& handler, const PortalBounds* bounds, const std::string& proc_id);

// Draws the refusal popups opened by start_raw_data_run, each with its text and an "OK"
// button that closes it. Call in the window (ID scope) that opened them.
void draw_raw_data_refusals();

// Draws the progress popup centred on the display, 800 x 600 unless the active sink
// sizes itself, with a "Close##demodulation" button.
void draw_raw_data_popup(IQProcHandler& handler);

}  // namespace telmora
