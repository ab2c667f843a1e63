/*
 * Turns the engine's raw figures into the texts, percentages, icons and colours of the status
 * lines. The functions keep no state and take no lock. stage_line_percent supplies the percentage
 * that stage_detail_text prints, and both times in that text go through format_hms. Figures that
 * are not finite are caught here, so they show as 0 or "N/A".
 */
#include "server/gui/job_status_text.h"

#include <cmath>

#include <fmt/format.h>

#include "common/gui/icons.h"
#include "common/gui/imgui_utils.h"
#include "server/gui/panel_colours.h"

namespace telmora {

std::string format_hms(std::int64_t seconds) {
    // Hours are not capped: 3725 gives "01:02:05" and 360000 gives "100:00:00".
    return fmt::format("{:02d}:{:02d}:{:02d}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

std::string format_remaining_time(std::int64_t elapsed_seconds, double percent) {
    if (percent == 0.0 || !std::isfinite(percent)) return "N/A";
    const double elapsed = static_cast<double>(elapsed_seconds);
    // Assumes a steady pace: 60 seconds at 25% make 240 in total, so 180 remain and "00:03:00" is
    // shown.
    const double remaining = elapsed / (percent * 0.01) - elapsed;
    // A cast of a value outside the 64-bit range is undefined: such estimates say nothing anyway.
    if (!std::isfinite(remaining) || std::fabs(remaining) >= 9.2e18) return "N/A";
    return format_hms(static_cast<std::int64_t>(remaining));
}

std::string stage_detail_text(double percent, std::uint64_t checkpoints, std::int64_t elapsed_seconds) {
    const double shown = std::isfinite(percent) ? percent : 0.0;
    return fmt::format("{:1.5f}%. {} checkpoints. {} T-{}", shown, checkpoints, format_hms(elapsed_seconds),
                       format_remaining_time(elapsed_seconds, shown));
}

double stage_line_percent(EngineStage stage, const StageProgress& progress, double total_area) {
    // Comes first so that a finished stage reads 100 whatever its last value or the total area.
    if (progress.completed()) return 100.0;
    // Stage 1 counts area: 50 of 200 gives 25. The other stages already store a percentage.
    if (stage == EngineStage::ONE) return progress.value / total_area * 100.0;
    return progress.value;
}

void state_icon_and_colour(EngineState state, std::string& icon, ImVec4& colour) {
    using namespace panel_colours;
    switch (state) {
        case EngineState::NOT_STARTED:
            icon = icons::circle_pause;
            colour = kLightBlue;
            return;
        case EngineState::IDLE:
            icon = icons::minus;
            colour = kLightBlue;
            return;
        case EngineState::RUNNING:
            icon = std::string(1, imgui_utils::spinner());
            colour = kGreen;
            return;
        case EngineState::FAILED:
            icon = icons::skull_crossbones;
            colour = kRed;
            return;
        case EngineState::STOPPED:
            icon = icons::poop;
            colour = kLightBlue;
            return;
        case EngineState::COMPLETED:
            icon = icons::trophy;
            colour = kLightBlue;
            return;
        case EngineState::PREVENT_VUV_DOWNLOADS:
            icon = icons::fire;
            colour = kRed;
            return;
        case EngineState::THROTTLE_VUV_DOWNLOADS:
            icon = icons::fire_extinguisher;
            colour = kRed;
            return;
        case EngineState::LOW_DISK_SPACE:
            icon = icons::triangle_exclamation;
            colour = kRed;
            return;
    }
    // Reached only by a value outside the listed states, since each case returns.
    icon = "?";
    colour = kRed;
}

}  // namespace telmora
