#pragma once
// What "Find signals" looks for, kept in its settings file among the overlays' ("{id}.yaml"
// in the overlay settings folder): a YAML map of snr, min_drift_hz_s and max_drift_hz_s
// (0: one bin per row, the fastest a search can follow). Reading never creates the file; a
// missing or unusable one gives the defaults. A change in the popup writes the whole file.

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "client/signal_search/search_settings.h"

namespace telmora {

inline constexpr const char* kFindSignalsId = "com.telmora.find_signals";

struct FindSignalsSettings {
    double snr = 10.0;
    double min_drift_hz_s = 0.0;
    double max_drift_hz_s = 0.0;  // 0: no limit below one bin per row

    SearchSettings search_settings() const;
    bool operator==(const FindSignalsSettings&) const = default;
};

// The file's settings; the defaults (and a log line) when it is missing or unusable.
FindSignalsSettings read_find_signals_settings(const std::filesystem::path& path, spdlog::logger& logger);
// False (logged) when the file cannot be written.
bool write_find_signals_settings(const std::filesystem::path& path, const FindSignalsSettings& settings,
                                 spdlog::logger& logger);

}  // namespace telmora
