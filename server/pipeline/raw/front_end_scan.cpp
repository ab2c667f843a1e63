#include "server/pipeline/raw/front_end_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "server/pipeline/raw/guppi_reader.h"

namespace telmora {

std::vector<RawFileExtent> scan_front_end_settings(TMCMetadata& record, const std::vector<std::filesystem::path>& files,
                                                   const FrontEndScanOptions& options) {
    double t_min = std::numeric_limits<double>::max();
    double t_max = std::numeric_limits<double>::lowest();
    double f_min = t_min;
    double f_max = t_max;
    std::vector<RawFileExtent> extents;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (options.on_file) options.on_file(i);
        GuppiReader reader(f.string(), options.swap_iq, options.invert_channel_order);
        // Each setting's extent starts from the files before it.
        FrontEndSetting fes{Range{t_min, t_max}, Range{f_min, f_max}, {}};
        RawFileExtent own{Range{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()},
                          Range{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()}};
        bool first_block = true;
        while (reader.advance_block(false)) {
            const auto block = reader.get_block_ptr();
            const auto& h = block->header;
            const double s = block->get_start_time().to_double();
            const double e = s + static_cast<double>(h.ntime) * h.tbin;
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
                for (std::uint64_t c = 0; c < h.obsnchan; ++c) {
                    const double fc = block->get_chan_freq(c);
                    fes.channelsHz.push_back(
                        {(fc - std::abs(h.chan_bw) * 0.5) * 1e6, (fc + std::abs(h.chan_bw) * 0.5) * 1e6});
                }
                first_block = false;
            }
        }
        if (first_block) throw GuppiError(fmt::format("Raw file {} holds no block", f.string()));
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
