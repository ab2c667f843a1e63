/*
 * Draws a bar, a percentage and an estimate of the time left on one terminal line, each drawing
 * returning to the line's start and overwriting the last. Whether standard error is a terminal is
 * checked once, on construction, and decides whether show ever draws. Clearing does nothing unless
 * something was drawn since the last clearing.
 */
#include "client/hits/progress_line.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace telmora {
namespace {

constexpr int kBarWidth = 40;
constexpr auto kRedraw = std::chrono::milliseconds(200);

std::string time_left_text(double seconds) {
    if (seconds >= 3600.0) return fmt::format("{:.0f} h {:02.0f} min", seconds / 3600.0, std::fmod(seconds / 60.0, 60.0));
    if (seconds >= 60.0) return fmt::format("{:.0f} min {:02.0f} s", std::floor(seconds / 60.0), std::fmod(seconds, 60.0));
    return fmt::format("{:.0f} s", seconds);
}

}  // namespace

// The last drawing is dated one redraw interval before the start, so the first show draws at once.
ProgressLine::ProgressLine()
    : terminal_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()), last_(start_ - kRedraw) {}

void ProgressLine::show(std::int64_t done, std::int64_t total) {
    if (!terminal_ || total <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kRedraw) return;
    last_ = now;
    const double share = static_cast<double>(done) / static_cast<double>(total);
    const int filled = static_cast<int>(share * kBarWidth);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Assumes the pace so far holds: 30 of 120 units after 10 s give 10 * 90 / 30 = 30 s.
    const std::string left =
        done > 0 ? time_left_text(elapsed * static_cast<double>(total - done) / static_cast<double>(done)) + " left"
                 : "estimating";
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kBarWidth - filled), '-');
    // The trailing spaces cover the end of a slightly longer text drawn before.
    std::fputs(fmt::format("\r[{}] {:3.0f}%  {}   ", bar, share * 100.0, left).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::finish() {
    if (!drawn_) return;
    std::fputs(fmt::format("\r{}\r", std::string(kBarWidth + 32, ' ')).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace telmora
