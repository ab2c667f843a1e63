/*
 * Sizes and selects the work of a frequency pass with three stateless functions: tiles per memory
 * budget, the raw channels overlapping a band, and files split wherever the frequency changes.
 */
#include "server/pipeline/level0/pass_planning.h"

#include <algorithm>

namespace telmora {

std::uint64_t pass_tile_count(double budgetGB, std::uint64_t tileHeight, std::uint64_t tileWidth, bool enableIQ) {
    const double bytesPerPixel = enableIQ ? 22.0 : 5.0;
    const double count = budgetGB * 1e9 /
                         (static_cast<double>(tileHeight) * bytesPerPixel * static_cast<double>(tileWidth));
    // Truncates after the floor of 1: 1 GB with 1000 x 1000 IQ tiles gives 45.45, so 45.
    return static_cast<std::uint64_t>(std::max(count, 1.0));
}

ActiveChannels find_active_channels(const std::vector<double>& chanFreqsMHz, double sampleRate, double lowHz,
                                    double highHz) {
    ActiveChannels active;
    for (std::uint64_t i = 0; i < chanFreqsMHz.size(); ++i) {
        const double lo = chanFreqsMHz[i] * 1e6 - sampleRate * 0.5;
        const double hi = chanFreqsMHz[i] * 1e6 + sampleRate * 0.5;
        if (hi < lowHz || lo > highHz) {
            continue;
        }
        if (active.count == 0) {
            active.first = i;
        }
        // Only the first index and a count are kept, so the overlapping channels must be adjacent,
        // as they are with sorted centres.
        ++active.count;
    }
    return active;
}

FileGroups group_files_by_frequency(const std::vector<std::string>& paths, const std::vector<double>& obsfreqs) {
    FileGroups groups;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Compares neighbours only: frequencies A, B, A give three groups. The first file always
        // opens one, so back() is valid.
        if (i == 0 || obsfreqs[i] != obsfreqs[i - 1]) {
            groups.emplace_back();
        }
        groups.back().push_back(paths[i]);
    }
    return groups;
}

}  // namespace telmora
