#pragma once
// Progress records of a job's steps. The job thread and the download manager write
// them while the status panel reads them without a lock, so every member is one
// atomic 8-byte value. Start times are seconds since the epoch; `elapsed` is kept by
// the status panel. The tiling stages use StageProgress.

#include <atomic>
#include <cstdint>

#include "server/pipeline/stage_support/stage_progress.h"

namespace telmora {

struct DownloadProgress {
    std::atomic<std::uint64_t> download_id{0};
    std::atomic<std::int64_t> file_index{-1};  // file being downloaded, from 0
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> bytes_done{0};  // finished files plus the current partial file
    std::atomic<std::int64_t> start_time{0};
    std::atomic<std::int64_t> elapsed{0};
    std::atomic<double> rate{0.0};  // bytes per second, set when a transfer ends
};

struct VerifyProgress {
    std::atomic<std::int64_t> file_index{0};
    std::atomic<double> percent{0.0};
    std::atomic<std::int64_t> start_time{0};
    std::atomic<std::int64_t> elapsed{0};
};

struct PrepProgress {
    std::atomic<std::int64_t> file_index{-1};  // file whose headers are being read
    std::atomic<double> total_area{0.0};       // sum of seconds x hertz over the job's files
};

struct FinalizeProgress {
    std::atomic<std::int64_t> file_index{0};
    std::atomic<std::int64_t> file_count{0};
    std::atomic<std::int64_t> start_time{0};
    std::atomic<std::int64_t> elapsed{0};
};

}  // namespace telmora
