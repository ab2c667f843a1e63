#pragma once
// Remembers whether the user accepted each program's end-user licence agreement:
// "engine_eula.yml" and "explorer_eula.yml" in the share directory, each a map
// {accepted: <Unix seconds>} when accepted or {accepted: ~} when declined.
// A decision is visible in memory at once and confirmed from disk at the next query.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

#include "common/config_struct.h"

namespace telmora {

class Eula {
public:
    // Takes the current configuration (for share_path) and reads both files.
    Eula();

    bool engine_accepted();
    void set_engine_accepted(bool accepted);
    bool explorer_accepted();
    void set_explorer_accepted(bool accepted);

    void load_engine();
    void load_explorer();

    static constexpr std::string_view kEngineFile = "engine_eula.yml";
    static constexpr std::string_view kExplorerFile = "explorer_eula.yml";

private:
    std::filesystem::path file_path(std::string_view name) const;
    // A file that cannot be read or parsed counts as not accepted (and is logged),
    // so the frame loop asking every frame never sees an exception.
    bool read_accepted(std::string_view name) const;
    void store(std::string_view name, bool accepted);
    void reload_if_dirty();

    std::atomic<bool> explorer_flag{false};
    std::atomic<bool> engine_flag{false};
    std::atomic<bool> dirty{true};
    std::shared_ptr<const ConfigStruct> config;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace telmora
