#pragma once
// Texts of the job status panel: times, remaining-time estimates and the icon and
// colour that show a state.

#include <cstdint>
#include <string>

#include <imgui.h>

#include "server/engine/engine_state.h"
#include "server/pipeline/stage_support/stage_progress.h"

namespace telmora {

// "HH:MM:SS" of a count of seconds; hours take more digits when needed.
std::string format_hms(std::int64_t seconds);

// Estimated time left of a step that is `percent` done after `elapsed_seconds`, as
// format_hms text; "N/A" while nothing is done or the figures give no finite time.
std::string format_remaining_time(std::int64_t elapsed_seconds, double percent);

// Detail of a tiling stage's status line: percentage, checkpoints, elapsed and
// remaining time. A percentage that is not a number yet (0 / 0 before the job's
// extent is known) shows as 0 with no remaining time.
std::string stage_detail_text(double percent, std::uint64_t checkpoints, std::int64_t elapsed_seconds);

// Percentage shown on a tiling stage's line: 100 once the stage ran to its end (the
// processed area of stage 1 may stop short of the files' whole area); otherwise stage
// 1's processed share of `total_area` and the percentage stages 2 and 3 count themselves.
double stage_line_percent(EngineStage stage, const StageProgress& progress, double total_area);

// The icon (a glyph of the icon font, the spinner while running) and the colour of a state.
void state_icon_and_colour(EngineState state, std::string& icon, ImVec4& colour);

}  // namespace telmora
