/*
 * Presents a byte array defined elsewhere as text, without copying it and with the length from its
 * size symbol, not a terminator.
 */
#include "common/gui/open_source_notice.h"

extern "C" const unsigned char telmora_open_source_notice_md[];
extern "C" const unsigned long telmora_open_source_notice_md_size;

namespace telmora {

std::string_view open_source_notice_text() {
    return std::string_view(reinterpret_cast<const char*>(telmora_open_source_notice_md),
                            telmora_open_source_notice_md_size);
}

}  // namespace telmora
