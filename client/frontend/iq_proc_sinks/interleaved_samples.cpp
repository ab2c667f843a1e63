/*
 * Lays the channels' complex samples out as one flat byte buffer, written word by word at computed
 * positions.
 */
#include "client/frontend/iq_proc_sinks/interleaved_samples.h"

#include <bit>
#include <cstring>

namespace telmora {

std::vector<std::uint8_t> interleave_channels(const std::vector<IQSamples>& channels, bool big_endian) {
    const std::size_t n_channels = channels.size();
    // The first channel sets the length for all; a shorter one would be read past its end. No
    // channels give an empty buffer.
    const std::size_t n = n_channels == 0 ? 0 : channels[0].size();
    const bool reverse = big_endian != (std::endian::native == std::endian::big);
    std::vector<std::uint8_t> bytes(n * n_channels * 2 * sizeof(float));
    auto put = [&](std::size_t word_index, float value) {
        auto word = std::bit_cast<std::uint32_t>(value);
        if (reverse) word = __builtin_bswap32(word);
        std::memcpy(bytes.data() + word_index * sizeof word, &word, sizeof word);
    };
    for (std::size_t c = 0; c < n_channels; ++c) {
        const IQSamples& samples = channels[c];
        for (std::size_t s = 0; s < n; ++s) {
            const std::size_t at = (s * n_channels + c) * 2;
            put(at, samples[s].real());
            put(at + 1, samples[s].imag());
        }
    }
    return bytes;
}

}  // namespace telmora
