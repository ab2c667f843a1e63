/*
 * Walks the block headers of a list of raw files, refuses blocks that do not share one front-end
 * setting, and adds up the time and frequency they cover. Each block is first compared with the
 * reference blocks, then with the options, and then widens its file's own extent. After each file
 * the running extent of the files so far grows and one setting is appended to the record. The
 * record's bounds are written last, so an exception leaves the settings of earlier files appended
 * and the bounds untouched.
 */
#include "server/pipeline/raw/front_end_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "server/pipeline/raw/guppi_reader.h"

namespace telmora {

namespace {

// The first block of the recording (or of one file) that later blocks are held against.
struct ReferenceBlock {
    GuppiHeader header;
    std::string file;
};

// The comparison is exact for real values too, without a tolerance. The wording of the message
// depends on whether the reference block lies in the same file.
template <typename Value>
void require_equal(const char* key, const Value& expected, const Value& found, const ReferenceBlock& reference,
                   const std::string& file, std::uint64_t block) {
    if (found == expected) return;
    throw std::runtime_error(fmt::format(
        "Raw file {} block {} has {} {} but {} {} has {} {}: one recording is read with one front-end setting", file,
        block, key, found, reference.file == file ? "the first block of" : "raw file", reference.file, key, expected));
}

// The stages read every file with the first file's channel count, sample format and
// block layout, and every block of a file at its first block's frequencies: a block
// that differs would be read with another's settings.
void require_same_front_end(const ReferenceBlock& recording, const ReferenceBlock& file_start, const GuppiHeader& h,
                            const std::string& file, std::uint64_t block) {
    const GuppiHeader& first = recording.header;
    require_equal("NBITS", first.nbits, h.nbits, recording, file, block);
    require_equal("NPOL", first.npol, h.npol, recording, file, block);
    require_equal("OBSNCHAN", first.obsnchan, h.obsnchan, recording, file, block);
    require_equal("CHAN_BW", first.chan_bw, h.chan_bw, recording, file, block);
    require_equal("TBIN", first.tbin, h.tbin, recording, file, block);
    require_equal("BLOCSIZE", first.blocsize, h.blocsize, recording, file, block);
    // Files of other centre frequencies form groups of their own; within a file the band stays.
    require_equal("OBSFREQ", file_start.header.obsfreq, h.obsfreq, file_start, file, block);
}

}  // namespace

std::vector<RawFileExtent> scan_front_end_settings(TMCMetadata& record, const std::vector<std::filesystem::path>& files,
                                                   const FrontEndScanOptions& options) {
    // The limits start inverted, so the first block replaces both: min(max(), 5.0) and
    // max(lowest(), 5.0) both give 5.0. An empty file list stores them as they are, with min above
    // max.
    double t_min = std::numeric_limits<double>::max();
    double t_max = std::numeric_limits<double>::lowest();
    double f_min = t_min;
    double f_max = t_max;
    std::vector<RawFileExtent> extents;
    std::optional<ReferenceBlock> recording;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (options.on_file) options.on_file(i);
        GuppiReader reader(f.string(), options.swap_iq, options.invert_channel_order);
        // Each setting's extent starts from the files before it.
        FrontEndSetting fes{Range{t_min, t_max}, Range{f_min, f_max}, {}};
        RawFileExtent own{Range{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()},
                          Range{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()}};
        bool first_block = true;
        ReferenceBlock file_start;
        while (reader.advance_block(false)) {
            const auto block = reader.get_block_ptr();
            const auto& h = block->header;
            // Must precede the next line, which copies it. The very first block is then compared
            // with itself.
            if (first_block) file_start = {h, f.string()};
            if (!recording) recording = file_start;
            require_same_front_end(*recording, file_start, h, f.string(), reader.get_block_index());
            const double s = block->get_start_time().to_double();
            const double e = s + static_cast<double>(h.ntime) * h.tbin;
            // CHAN_BW may be negative, hence the magnitude. With -0.5 MHz and 64 channels half the
            // band is 16 MHz, so an OBSFREQ of 1400 covers 1384e6 to 1416e6 Hz.
            const double half = std::abs(h.chan_bw) * static_cast<double>(h.obsnchan) * 0.5;
            if (options.logger)
                options.logger->debug("File {} has {} samples from {} to {}", f.filename().string(), h.ntime, s, e);
            if (options.sample_rate > 0.0 && std::fabs(options.sample_rate - h.sample_rate) > 0.00001)
                throw std::runtime_error(
                    fmt::format("Sample rate is inconsistent! {} vs {}", options.sample_rate, h.sample_rate));
            if (options.require_two_polarisations && h.npol != 2) throw std::runtime_error("NPOLS != 2");
            own.timeSec.min = std::min(own.timeSec.min, s);
            own.timeSec.max = std::max(own.timeSec.max, e);
            own.freqHz.min = std::min(own.freqHz.min, (h.obsfreq - half) * 1e6);
            own.freqHz.max = std::max(own.freqHz.max, (h.obsfreq + half) * 1e6);
            if (first_block) {
                // The first block's channels stand for the whole file, because OBSNCHAN, CHAN_BW
                // and OBSFREQ were required to stay equal within it.
                for (std::uint64_t c = 0; c < h.obsnchan; ++c) {
                    const double fc = block->get_chan_freq(c);
                    fes.channelsHz.push_back(
                        {(fc - std::abs(h.chan_bw) * 0.5) * 1e6, (fc + std::abs(h.chan_bw) * 0.5) * 1e6});
                }
                first_block = false;
            }
        }
        // Without this the inverted start limits of a file with no block would be returned as its
        // extent.
        if (first_block) throw GuppiError(fmt::format("Raw file {} holds no block", f.string()));
        // The setting's extent is cumulative while the file's own is not: if file one covers 0 to
        // 10 s and file two 10 to 20 s, the second setting says 0 to 20 s and the second returned
        // extent 10 to 20 s.
        fes.timeSec = {std::min(fes.timeSec.min, own.timeSec.min), std::max(fes.timeSec.max, own.timeSec.max)};
        fes.freqHz = {std::min(fes.freqHz.min, own.freqHz.min), std::max(fes.freqHz.max, own.freqHz.max)};
        t_min = std::min(t_min, fes.timeSec.min);
        t_max = std::max(t_max, fes.timeSec.max);
        f_min = std::min(f_min, fes.freqHz.min);
        f_max = std::max(f_max, fes.freqHz.max);
        record.frontEndSettings.push_back(fes);
        extents.push_back(own);
    }
    record.bounds.time = {t_min, t_max};
    record.bounds.freq = {f_min, f_max};
    return extents;
}

}  // namespace telmora
