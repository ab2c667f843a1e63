// TelCollection's one-line summary for listing logs.
#include <ctime>

#include <fmt/format.h>

#include "common/storage/tmc_metadata.h"

namespace telmora {

namespace {

// The text ctime gives ("Wed Jun 30 21:49:08 1993\n", local time), made with localtime_r
// because listings run on worker threads.
std::string local_ctime_text(std::int64_t seconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // localtime_r returns null when the year does not fit; the range checks keep the name tables
    // from being indexed out of bounds.
    if (localtime_r(&time, &parts) == nullptr || parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 ||
        parts.tm_mon > 11) {
        return "?\n";
    }
    // The day is padded to three columns as ctime does. The year is widened before 1900 is added
    // so that the sum cannot overflow an int.
    return fmt::format("{} {}{:3d} {:02d}:{:02d}:{:02d} {}\n", kDays[parts.tm_wday], kMonths[parts.tm_mon],
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                       static_cast<long long>(parts.tm_year) + 1900);
}

}  // namespace

std::string TelCollection::to_string() const {
    if (!metadata) return fmt::format("{}({}) - (no record)", uuid, version);
    const Bounds& b = metadata->bounds;
    const double d = b.time.max - b.time.min;
    // The casts drop the fraction and each remainder passes to the next unit: 3725.5 s gives h 1,
    // m 2 and s 5.5.
    const auto h = static_cast<std::int32_t>(d / 3600.0);
    const auto m = static_cast<std::int32_t>((d - 3600.0 * h) / 60.0);
    const double s = d - 3600.0 * h - 60.0 * m;
    const std::string duration = fmt::format("{:02d}:{:02d}:{:0.3f}", h, m, s);
    // Bounds are in Hz, hence the 1e-6. The time text carries its own newline, so the duration
    // follows on a second line.
    return fmt::format("{}({}) - {}: {}-{} MHz @ {} for {}", uuid, version, metadata->basename, b.freq.min * 1e-6,
                       b.freq.max * 1e-6, local_ctime_text(metadata->timestamp), duration);
}

}  // namespace telmora
