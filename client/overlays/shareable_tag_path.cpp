/*
 * Builds the path of a tag's PNG and creates its folder on demand, so the picture can be written
 * there directly.
 */
#include "client/overlays/shareable_tag_path.h"

namespace telmora {

std::filesystem::path shareable_tag_path(const ConfigStruct& config, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(config.share_path) / "shareable_tags";
    if (!std::filesystem::exists(folder)) std::filesystem::create_directories(folder);
    return folder / (name + ".png");
}

}  // namespace telmora
