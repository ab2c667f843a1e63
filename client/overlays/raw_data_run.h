#pragma once
// Starting a raw-data run over a candidate's region and showing its progress: shared by
// the candidate review's raw-data panel and the tools that drive it, so both start and
// show a run the same way.

#include <string>

#include "client/frontend/iq_proc_sinks/iq_proc_handler.h"
#include "common/portal_bounds.h"

namespace telmora {

inline constexpr const char* kRawDataPopup = "Processing Raw Data";

// Why a run over `bounds` (null: no candidate selected) cannot start, as the user reads
// it; empty when it can.
std::string raw_data_refusal(const IQProcHandler& handler, const PortalBounds* bounds);

// Requests a run of processor `proc_id` over `bounds` after the handler's memory and
// length checks; returns the refusal (empty when requested). The caller opens
// kRawDataPopup in its current window.
std::string request_raw_data_run(IQProcHandler& handler, const PortalBounds& bounds, const std::string& proc_id);

// Draws the progress popup centred on the display, 800 x 600 unless the active sink
// sizes itself, with a "Close##demodulation" button.
void draw_raw_data_popup(IQProcHandler& handler);

}  // namespace telmora
