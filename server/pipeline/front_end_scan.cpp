/*
 * Walks the raw files block by block, widening a running time and frequency extent, and records
 * one front-end setting per file and the overall bounds at the end. Later files build on the
 * extent of earlier ones, so the order of the list matters for the settings, though not for the
 * bounds.
 */
#include "server/pipeline/front_end_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/pipeline/guppi_reader.h"

namespace telmora {

void scan_front_end_settings(TMCMetadata& record, const std::vector<std::filesystem::path>& files) {
    // Starting inverted lets the first block set both ends. With no blocks at all, the bounds keep
    // these inverted values.
    double t_min = std::numeric_limits<double>::max();
    double t_max = std::numeric_limits<double>::lowest();
    double f_min = t_min;
    double f_max = t_max;
    for (const auto& f : files) {
        GuppiReader reader(f.string(), false, false);
        // Each setting's extent starts from the files before it.
        FrontEndSetting fes{Range{t_min, t_max}, Range{f_min, f_max}, {}};
        bool first_block = true;
        while (reader.advance_block(false)) {
            const auto block = reader.get_block_ptr();
            const auto& h = block->header;
            const double s = block->get_start_time().to_double();
            const double e = s + static_cast<double>(h.ntime) * h.tbin;
            // Channel width may be negative for a descending band, hence the absolute value. With
            // 64 channels of -0.5 around 1500, half is 16, and the extent becomes 1484e6 to 1516e6
            // after scaling to Hz.
            const double half = std::abs(h.chan_bw) * static_cast<double>(h.obsnchan) * 0.5;
            fes.timeSec.min = std::min(fes.timeSec.min, s);
            fes.timeSec.max = std::max(fes.timeSec.max, e);
            fes.freqHz.min = std::min(fes.freqHz.min, (h.obsfreq - half) * 1e6);
            fes.freqHz.max = std::max(fes.freqHz.max, (h.obsfreq + half) * 1e6);
            if (first_block) {
                for (std::uint64_t c = 0; c < h.obsnchan; ++c) {
                    const double fc = block->get_chan_freq(c);
                    fes.channelsHz.push_back(
                        {(fc - std::abs(h.chan_bw) * 0.5) * 1e6, (fc + std::abs(h.chan_bw) * 0.5) * 1e6});
                }
                first_block = false;
            }
        }
        // Carries the extent on: files covering 0 to 10 and 10 to 20 seconds get settings of 0 to
        // 10 and 0 to 20.
        t_min = std::min(t_min, fes.timeSec.min);
        t_max = std::max(t_max, fes.timeSec.max);
        f_min = std::min(f_min, fes.freqHz.min);
        f_max = std::max(f_max, fes.freqHz.max);
        record.frontEndSettings.push_back(fes);
    }
    record.bounds.time = {t_min, t_max};
    record.bounds.freq = {f_min, f_max};
}

}  // namespace telmora
