#include "server/engine/engine.h"

namespace telmora {

double Engine::download_progress() {
    std::lock_guard lock(state_mutex);
    // The index starts at -1: as an unsigned number it is then past the end too.
    const auto index = static_cast<std::uint64_t>(progress_download.file_index.load());
    if (index >= job.files.size()) return 100.0;
    const std::uint64_t total = progress_download.total_bytes.load();
    if (total == 0) return 100.0;  // files of no bytes are complete as soon as they are there
    return static_cast<double>(progress_download.bytes_done.load()) / static_cast<double>(total) * 100.0;
}

}  // namespace telmora
