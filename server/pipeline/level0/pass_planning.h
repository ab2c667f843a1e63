#pragma once
// Planning of the stage-1 frequency passes: how many frequency tiles one pass may hold,
// which raw channels a pass reads, and which raw files are read together.

#include <cstdint>
#include <string>
#include <vector>

namespace telmora {

using FileGroups = std::vector<std::vector<std::string>>;

// Frequency tiles one pass may hold: the budget over the bytes of one tile row
// (5 bytes a pixel for spectrogram tiles, 22 with IQ tiles), at least 1.
std::uint64_t pass_tile_count(double budgetGB, std::uint64_t tileHeight, std::uint64_t tileWidth, bool enableIQ);

// Consecutive raw channels whose band [f - rate/2, f + rate/2] overlaps [lowHz, highHz]
// (touching edges count). `chanFreqsMHz` are the channel centres in channel order.
struct ActiveChannels {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
ActiveChannels find_active_channels(const std::vector<double>& chanFreqsMHz, double sampleRate, double lowHz,
                                    double highHz);

// Runs of consecutive files with the same centre frequency (`obsfreq`, exact comparison).
FileGroups group_files_by_frequency(const std::vector<std::string>& paths, const std::vector<double>& obsfreqs);

}  // namespace telmora
