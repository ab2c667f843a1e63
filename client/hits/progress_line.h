#pragma once
// A progress bar with the time left, redrawn in place on standard error while it is a
// terminal; nothing otherwise.

#include <chrono>
#include <cstdint>

namespace telmora {

class ProgressLine {
public:
    ProgressLine();
    // `done` of `total` units; redrawn at most a few times a second.
    void show(std::int64_t done, std::int64_t total);
    // Clears the bar so that the next line starts clean.
    void finish();

private:
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace telmora
