/*
 * Fills records of archive files from two sources, catalogue items with named attributes and
 * entries of the binary file list, and defines how records are ordered in a set. Both factories
 * finish by deriving the plot outline from the values just read. Neither sets `id`, so the caller
 * must assign it before the record goes into a set.
 */
#include "server/engine/open_data_archive_file.h"

#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/utf8_text.h"
#include "oda_file_list_generated.h"

namespace telmora {

namespace {

// An attribute that is present but holds a null pointer counts as missing, so the returned
// reference is always to a real value. It lives only as long as the item's own pointer to it.
const AttributeValue& required(const AttributeMap& item, const char* name) {
    const auto found = item.find(name);
    if (found == item.end() || !found->second)
        throw std::out_of_range(std::string("Catalogue item lacks the attribute ") + name);
    return *found->second;
}

double number(const AttributeMap& item, const char* name) { return std::stod(required(item, name).as_number()); }

// Parsing is done as an integer rather than through `number`, because a double cannot hold every
// 64-bit count exactly. It stops at the first character that is not a digit.
std::uint64_t unsigned_number(const AttributeMap& item, const char* name) {
    return std::stoull(required(item, name).as_number(), nullptr, 10);
}

std::string text(const AttributeMap& item, const char* name) { return required(item, name).as_string(); }

// An absent string field comes back as a null pointer, which becomes empty text here.
std::string text(const flatbuffers::String* value) { return value ? value->str() : std::string(); }

}  // namespace

// Must run again whenever centre frequency, bandwidth, start or duration changes, since the
// outline is stored, not computed on demand. Example: centre 1500, bandwidth 200, start 1000 and
// duration 300 give times (1000, 1300, 1300, 1000, 1000) against frequencies (1400, 1400, 1600,
// 1600, 1400).
void OpenDataArchiveFile::update_bounds() {
    const double f0 = center_frequency - bandwidth / 2.0;
    const double f1 = center_frequency + bandwidth / 2.0;
    const double s = start_utc;
    const double e = start_utc + duration;
    time_bounds_array = {s, e, e, s, s};
    freq_bounds_array = {f0, f0, f1, f1, f0};
}

std::string OpenDataArchiveFile::file_name() const { return link_file_name(downlink_link); }

// A link without a separator is returned whole, and one that ends in a separator gives empty text.
std::string link_file_name(const std::string& link) {
    const auto slash = link.find_last_of("/\\");
    return slash == std::string::npos ? link : link.substr(slash + 1);
}

std::string OpenDataArchiveFile::text_fault() const {
    const std::pair<const char*, const std::string*> fields[] = {
        {"object", &object},       {"downlink_link", &downlink_link}, {"md5_sum", &md5_sum},
        {"file_type", &file_type}, {"observer", &observer},           {"telescope", &telescope},
        {"utc_time", &utc_time},   {"header_errs", &header_errs}};
    // The first bad field in table order ends the search, so a record with several faults reports
    // just one.
    for (const auto& [name, value] : fields)
        if (!is_utf8(*value)) return fmt::format("{} \"{}\" is not valid UTF-8", name, escape_non_utf8(*value));
    return {};
}

std::shared_ptr<OpenDataArchiveFile> OpenDataArchiveFile::from_item(const AttributeMap& item) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->azimuth = number(item, "azimuth");
    f->center_frequency = number(item, "center_frequency");
    f->declination = number(item, "declination");
    f->downlink_link = text(item, "downlink_link");
    f->file_type = text(item, "file_type");
    f->md5_sum = text(item, "md5_sum");
    f->mjd_time = number(item, "mjd_time");
    f->object = text(item, "object");
    f->observer = text(item, "observer");
    f->packet_index = unsigned_number(item, "packet_index");
    f->packet_size = unsigned_number(item, "packet_size");
    f->right_ascension = number(item, "right_ascension");
    f->scan = unsigned_number(item, "scan");
    f->scan_remaining = number(item, "scan_remaining");
    f->scan_length = number(item, "scan_length");
    f->size_bytes = unsigned_number(item, "size_bytes");
    f->telescope = text(item, "telescope");
    f->utc_time = text(item, "utc_time");
    f->zenith_angle = number(item, "zenith_angle");
    f->duration = number(item, "duration");
    f->start_utc = number(item, "start_utc");
    f->bandwidth = number(item, "bandwidth");
    f->tbin = number(item, "tbin");
    f->header_errs = text(item, "header_errs");
    if (const auto fault = f->text_fault(); !fault.empty()) throw ArchiveTextError(fault);
    f->update_bounds();
    return f;
}

// Does not check the text itself; read_oda_file_list calls `text_fault` on the result and drops
// the record if needed.
std::shared_ptr<OpenDataArchiveFile> OpenDataArchiveFile::from_flatbuffer(const fb::ODAFile& entry) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->azimuth = entry.azimuth();
    f->center_frequency = entry.center_frequency();
    f->declination = entry.declination();
    f->downlink_link = text(entry.downlink_link());
    f->file_type = text(entry.file_type());
    f->md5_sum = text(entry.md5_sum());
    f->mjd_time = entry.mjd_time();
    f->object = text(entry.object());
    f->observer = text(entry.observer());
    f->right_ascension = entry.right_ascension();
    f->scan = entry.scan();
    f->scan_remaining = entry.scan_remaining();
    f->scan_length = entry.scan_length();
    f->size_bytes = entry.size_bytes();
    f->telescope = text(entry.telescope());
    f->utc_time = text(entry.utc_time());
    f->zenith_angle = entry.zenith_angle();
    f->duration = entry.duration();
    f->start_utc = entry.start_utc();
    f->bandwidth = entry.bandwidth();
    f->tbin = entry.tbin();
    f->header_errs = text(entry.header_errs());
    f->update_bounds();
    return f;
}

// The set holds pointers but sorts by the values behind them, so object, centre frequency, start
// time and id must not change while a record is in a set. The selection and download marks take no
// part and may change freely. Two records equal in all four values count as one, and the second
// insert is dropped.
bool ODAFileCompare::operator()(const std::shared_ptr<OpenDataArchiveFile>& a,
                                const std::shared_ptr<OpenDataArchiveFile>& b) const {
    // std::string compares as unsigned bytes, and a proper prefix sorts first.
    if (const int c = a->object.compare(b->object); c != 0) return c < 0;
    return std::tie(a->center_frequency, a->start_utc, a->id) < std::tie(b->center_frequency, b->start_utc, b->id);
}

}  // namespace telmora
