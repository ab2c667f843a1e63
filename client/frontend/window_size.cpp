/*
 * Copies a changed window size into the shared configuration and reports whether it did.
 */
#include "client/frontend/window_size.h"

#include "common/config.h"

namespace telmora {

bool store_window_size(int width, int height) {
    if (width < 1 || height < 1) return false;
    const DisplaySize& stored = Config::config_struct()->client.imgui.display_size;
    // A repeated call with the same size ends here, before the configuration is updated.
    if (stored.width == width && stored.height == height) return false;
    Config::update([&](ConfigStruct& config) {
        config.client.imgui.display_size.width = width;
        config.client.imgui.display_size.height = height;
    });
    return true;
}

}  // namespace telmora
