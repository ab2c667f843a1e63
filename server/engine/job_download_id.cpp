/*
 * Folds the download links byte by byte into one running hash; an empty set yields the offset
 * basis.
 */
#include "server/engine/job_download_id.h"

namespace telmora {

std::uint64_t job_download_id(const ODAFileSet& files) {
    std::uint64_t h = kFnv64OffsetBasis;
    for (const auto& file : files)
        for (const unsigned char b : file->downlink_link) h = (h ^ b) * kFnv64Prime;
    return h;
}

}  // namespace telmora
