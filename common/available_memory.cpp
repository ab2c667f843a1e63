/*
 * Scales the platform's byte count to decimal gigabytes: 16,000,000,000 bytes become about 16.
 */
#include "common/available_memory.h"

#include "common/platform.h"

namespace telmora {

double available_memory_gb() {
    const auto bytes = platform::available_physical_bytes();
    return bytes ? static_cast<double>(*bytes) * 1e-9 : 0.0;
}

}  // namespace telmora
