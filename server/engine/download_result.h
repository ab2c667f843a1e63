#pragma once
// Result of one download attempt and of a job's whole download step.

#include <cstdint>

namespace telmora {

enum class DownloadResult : std::int32_t {
    NONE = 0,             // no attempt yet
    SUCCESS = 1,          // the target has the catalogue's size and MD5
    SIZE_MISMATCH = 2,    // the transfer ended well but the partial file has another size
    MD5_MISMATCH = 3,     // right size, other MD5
    TRANSFER_FAILED = 4,  // no transfer handle, a transfer error (a stop included) or a bad link
    HTTP_ERROR = 6,       // a response code other than 200 and 206
    STOPPED = 7,          // a stop was requested (the whole step only)
    PREVENTED = 8,        // the download switch forbids downloads
    THROTTLED = 9,        // the throttle refused the transfer
};

}  // namespace telmora
