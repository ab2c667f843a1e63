/*
 * Wraps the help text, linked in as a byte array, in a view that copies nothing and takes its
 * length from the separate size symbol.
 */
#include "server/gui/quick_start_text.h"

extern "C" const unsigned char telmora_engine_quick_start_md[];
extern "C" const unsigned long telmora_engine_quick_start_md_size;

namespace telmora {

std::string_view engine_quick_start_text() {
    return std::string_view(reinterpret_cast<const char*>(telmora_engine_quick_start_md),
                            telmora_engine_quick_start_md_size);
}

}  // namespace telmora
