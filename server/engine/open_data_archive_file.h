#pragma once
// One raw recording of the open data archive: its catalogue values, the outline
// of its time-frequency rectangle and the marks the browser and the job set.
// Plain data shared by pointer; the controller's mutexes guard the sets holding it.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "common/storage/attribute_value.h"

namespace telmora {

namespace fb {
struct ODAFile;
}

// A catalogue value whose text is not UTF-8.
struct ArchiveTextError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct OpenDataArchiveFile {
    std::uint64_t id = 0;  // position in the source listing; last tie-break of the order
    double azimuth = 0.0;
    double center_frequency = 0.0;  // MHz
    double declination = 0.0;
    std::string downlink_link;  // its last path component is the file's name
    std::string file_type;
    std::string md5_sum;
    double mjd_time = 0.0;
    std::string object;
    std::string observer;
    std::uint64_t packet_index = 0;
    std::uint64_t packet_size = 0;
    double right_ascension = 0.0;
    std::uint64_t scan = 0;
    double scan_remaining = 0.0;
    double scan_length = 0.0;
    std::uint64_t size_bytes = 0;
    std::string telescope;
    std::string utc_time;
    double zenith_angle = 0.0;
    double duration = 0.0;   // seconds
    double start_utc = 0.0;  // seconds since 1970-01-01 UTC
    double bandwidth = 0.0;  // MHz
    double tbin = 0.0;       // seconds per sample
    std::string header_errs;

    // Closed outline of the file in the file plot: (start, end, end, start, start)
    // against (f0, f0, f1, f1, f0).
    std::array<double, 5> time_bounds_array{};
    std::array<double, 5> freq_bounds_array{};

    bool in_next_collection = false;
    bool allowed = false;
    bool previous_job = false;
    bool downloaded = false;
    std::int32_t download_result = 0;  // result of the last download attempt

    void update_bounds();
    const double* time_bounds() const { return time_bounds_array.data(); }
    const double* freq_bounds() const { return freq_bounds_array.data(); }

    // The file's name: the text after the last '/' or '\' of the download link.
    std::string file_name() const;

    // Empty when every text field is well-formed UTF-8; otherwise names the first
    // field that is not and shows its value with the bad bytes escaped.
    std::string text_fault() const;

    // A record from one catalogue item (every field but `id`). A missing attribute
    // raises std::out_of_range naming it; a number that does not parse raises the
    // standard conversion's error; text that is not UTF-8 raises ArchiveTextError
    // with the text of `text_fault`.
    static std::shared_ptr<OpenDataArchiveFile> from_item(const AttributeMap& item);
    // A record from one entry of the file list (every field but `id`); absent
    // values read as 0 or empty text.
    static std::shared_ptr<OpenDataArchiveFile> from_flatbuffer(const fb::ODAFile& entry);
};

// Order of every set of files: object (byte-wise), centre frequency, start time, id.
struct ODAFileCompare {
    bool operator()(const std::shared_ptr<OpenDataArchiveFile>& a,
                    const std::shared_ptr<OpenDataArchiveFile>& b) const;
};

using ODAFileSet = std::set<std::shared_ptr<OpenDataArchiveFile>, ODAFileCompare>;

// The last component of a link (after the last '/' or '\').
std::string link_file_name(const std::string& link);

}  // namespace telmora
