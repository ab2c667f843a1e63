#pragma once
// Where IQ processors and sinks keep their settings: one "{id}.yaml" per component in a
// folder below the share directory.

#include <filesystem>
#include <string>

namespace telmora {

inline std::filesystem::path iq_proc_settings_dir(const std::filesystem::path& share) {
    return share / "plugins" / "explorer" / "iq_procs" / "config";
}

inline std::filesystem::path iq_sink_settings_dir(const std::filesystem::path& share) {
    return share / "plugins" / "explorer" / "iq_sinks" / "config";
}

inline std::string settings_file_name(const std::string& id) { return id + ".yaml"; }

}  // namespace telmora
