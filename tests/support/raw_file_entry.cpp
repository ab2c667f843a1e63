/*
 * Turns a raw file into a catalogue entry and writes lists of such entries. The first block's
 * header supplies the descriptive fields, while the duration needs a pass over all blocks. Size,
 * checksum and link are added after the object name has passed its check, so a bad name fails
 * before the whole file is hashed. The list writer numbers the entries itself, replacing ids set
 * earlier.
 */
#include "tests/support/raw_file_entry.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/storage/hashing.h"
#include "common/storage/object_name.h"
#include "server/engine/oda_file_list.h"
#include "server/pipeline/raw/guppi_reader.h"

namespace telmora::test {

namespace {

std::string utc_text(double unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

}  // namespace

std::shared_ptr<OpenDataArchiveFile> raw_file_entry(const std::filesystem::path& raw, const std::string& base_url,
                                                    const std::string& object) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    try {
        GuppiReader reader(raw.string(), false, false);
        if (!reader.advance_block(false)) throw std::runtime_error("no block");
        // A copy, since the loop below moves the reader on to later blocks.
        const GuppiHeader first = reader.get_block_ptr()->header;
        // Whole seconds and fraction apart: a difference of doubles near 1.7e9 s loses the samples.
        const PrecTime start_time = reader.get_block_ptr()->get_start_time();
        const double start = start_time.to_double();
        double span = 0.0;
        do {
            const auto block = reader.get_block_ptr();
            const PrecTime end_time =
                block->get_start_time() + static_cast<double>(block->header.ntime) * block->header.tbin;
            // The span runs from the first block's start to the latest block end, so gaps count:
            // blocks of 2 s starting at 0 s and 5 s give 7 s.
            span = std::max(span, (end_time - start_time).to_double());
        } while (reader.advance_block(false));

        f->azimuth = first.az;
        f->center_frequency = first.obsfreq;
        f->declination = first.dec;
        f->file_type = "GUPPI RAW";
        // Seconds become a fraction of a day: day 60000 and 43200 s give 60000.5.
        f->mjd_time = static_cast<double>(first.stt_imjd) + static_cast<double>(first.stt_smjd) / 86400.0;
        f->object = object.empty() ? first.src_name : object;
        f->observer = first.observer;
        f->packet_index = first.pktidx;
        f->packet_size = first.pktsize;
        f->right_ascension = first.ra;
        f->scan = first.scan;
        f->scan_remaining = static_cast<double>(first.scanrem);
        f->scan_length = static_cast<double>(first.scanlen);
        f->telescope = first.telescop;
        f->utc_time = utc_text(start);
        f->zenith_angle = first.za;
        f->duration = span;
        f->start_utc = start;
        f->bandwidth = std::fabs(first.chan_bw) * static_cast<double>(first.obsnchan);
        f->tbin = 1.0 / (std::fabs(first.chan_bw) * 1e6);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Cannot read raw file {}: {}", raw.string(), e.what()));
    }
    // Outside the try block, so this message is not wrapped in the read error.
    if (const std::string fault = object_name_fault(f->object); !fault.empty())
        throw std::runtime_error(fmt::format("Raw file {}: {}", raw.string(), fault));
    f->size_bytes = std::filesystem::file_size(raw);
    f->md5_sum = md5_file_hex(raw.string());
    if (f->md5_sum.empty()) throw std::runtime_error(fmt::format("Cannot read raw file {}", raw.string()));
    // Trailing slashes go first, so a base of "a//" and a file x.raw give "a/x.raw".
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    f->downlink_link = base + "/" + raw.filename().string();
    f->update_bounds();
    return f;
}

void write_oda_list_file(const std::filesystem::path& out, std::vector<std::shared_ptr<OpenDataArchiveFile>> files) {
    // The vector is a copy but its entries are shared, so the caller's entries get these ids too.
    for (std::size_t i = 0; i < files.size(); ++i) files[i]->id = i;
    const auto bytes = write_oda_file_list(files);
    auto tmp = out;
    tmp += ".tmp";
    {
        std::ofstream stream(tmp, std::ios::binary | std::ios::trunc);
        stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing first flushes the buffer, so a late write error still shows in the check below,
        // before the rename can replace the old list.
        stream.close();
        if (!stream) throw std::runtime_error(fmt::format("Cannot write {}", tmp.string()));
    }
    std::filesystem::rename(tmp, out);
}

}  // namespace telmora::test
