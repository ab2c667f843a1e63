/*
 * Writes GUPPI raw files with known content: text header cards followed by sample data, block
 * after block. For each block the buffer is first filled with noise, zeros or 2-bit noise, then a
 * tone replaces one channel's samples, and drifting carriers are added last. Blocks are numbered
 * across files, and time and phase derive from the packet index, so signals continue over block
 * and file borders. Random values are seeded from block numbers or sample positions, so the same
 * settings give the same bytes.
 */
#include "tests/support/synthetic_guppi.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora::test {

namespace {

constexpr std::size_t kCard = 80;

// The key is padded to 8 characters and "= " follows, which leaves 70 of the 80 for the value.
// Longer text throws, since a card of another length would shift all cards after it.
std::string card_text(const std::string& key, const std::string& value) {
    std::string text = fmt::format("{:<8}= {}", key, value);
    if (text.size() > kCard) throw std::invalid_argument("Synthetic header card too long: " + text);
    text.resize(kCard, ' ');
    return text;
}

// Short strings are padded inside the quotes: RAW becomes 'RAW     ' with five blanks.
std::string quoted(const std::string& text) { return fmt::format("'{:<8}'", text); }

// The limit 2.1679375 lies midway between 1 and 3.335875. So 2.0 gives code 1, 3.0 gives code 0,
// and 0 itself counts as positive.
std::uint8_t two_bit_code(double value) {
    // Nearest of the levels 3.335875, 1, -1, -3.335875 (codes 0 to 3).
    if (value > 2.1679375) return 0;
    if (value >= 0.0) return 1;
    if (value > -2.1679375) return 2;
    return 3;
}

std::int8_t eight_bit_value(double value) {
    // Clamping comes before the cast so that loud samples saturate instead of wrapping: 200
    // becomes 127 and -300 becomes -128.
    return static_cast<std::int8_t>(std::clamp(std::lround(value), -128L, 127L));
}

// Deterministic xorshift noise: each draw is triangular with unit half-width.
class TriangularNoise {
public:
    // Xorshift stays at zero forever once its state is zero, so the lowest bit is forced on. Seeds
    // 6 and 7 therefore give the same sequence.
    explicit TriangularNoise(std::uint64_t seed) : state_(seed | 1) {}
    // Two separate 16-bit fields of the state each give a value from 0 to 1; their sum less 1 lies
    // from -1 to 1 and is most often near 0.
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<double>(state_ & 0xFFFF) / 65535.0 + static_cast<double>((state_ >> 16) & 0xFFFF) / 65535.0 -
               1.0;
    }

private:
    std::uint64_t state_;
};

// Relative noise amplitude of a channel: a smooth receiver band, 0.35 at both ends, 1 in the middle.
double band_gain(std::uint64_t channel, std::uint64_t channels) {
    // Taken at the channel's centre, so x never reaches 0 or 1: the first of 4 channels has x =
    // 0.125 and a gain of about 0.60.
    const double x = (static_cast<double>(channel) + 0.5) / static_cast<double>(channels);
    return 0.35 + 0.65 * std::sin(std::numbers::pi * x);
}

}  // namespace

// Fills the whole block, one channel after another, with four values per time sample: two
// components for each of two polarisations. Used for 8-bit data with a band shape or bursts.
void SyntheticGuppi::write_shaped_noise(std::uint8_t* data, std::uint64_t block, std::uint64_t first_sample) const {
    const double half_width = noise_rms * std::sqrt(6.0);
    // y[t] = x[t] + a x[t-1]: unit gain at a channel's centre, (1 - a) / (1 + a) at its edges.
    constexpr double kTap = 0.6;
    const std::uint64_t channel_bytes = ntime * bytes_per_time_sample();
    for (std::uint64_t channel = 0; channel < obsnchan; ++channel) {
        // Block and channel both enter the seed, so a block can be written without the ones before
        // it and channels do not repeat each other.
        TriangularNoise noise(0xD1B54A32D192ED03ull ^ (block * 0x9E3779B97F4A7C15ull) ^ (channel * 0xBF58476D1CE4E5B9ull));
        // Dividing by 1 + kTap brings the filter's gain of 1.6 at the channel centre back to 1; at
        // the edges 0.4 / 1.6 leaves 0.25.
        const double gain = (band_shape ? band_gain(channel, obsnchan) / (1.0 + kTap) : 1.0) * half_width;
        const double tap = band_shape ? kTap : 0.0;
        auto* samples = reinterpret_cast<std::int8_t*>(data + channel * channel_bytes);
        double previous[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::uint64_t t = 0; t < ntime; ++t) {
            // Burst times count from packet index 0, not from the start of the file.
            const double seconds = static_cast<double>(first_sample + t) * tbin();
            double scale = gain;
            for (const SyntheticBurst& burst : bursts) {
                // The end of a burst is excluded. Bursts that overlap multiply: gains of 2 and 3
                // give 6.
                if (burst.covers(channel) && seconds >= burst.start_s && seconds < burst.start_s + burst.duration_s)
                    scale *= burst.gain;
            }
            for (int k = 0; k < 4; ++k) {
                const double x = noise.next();
                samples[4 * t + k] = eight_bit_value((x + tap * previous[k]) * scale);
                // The unscaled draw is kept, so a burst's gain does not leak into the sample after
                // it.
                previous[k] = x;
            }
        }
    }
}

// Adds carriers to the 8-bit samples already in the buffer. Frequencies are measured in hertz from
// the outer edge of channel 0, and a carrier moves into the next channel as it drifts.
void SyntheticGuppi::add_drifts(std::uint8_t* data, std::uint64_t first_sample) const {
    const double width = std::abs(chan_bw_mhz) * 1e6;
    const std::uint64_t channel_bytes = ntime * bytes_per_time_sample();
    for (std::size_t d = 0; d < drifts.size(); ++d) {
        const SyntheticDrift& drift = drifts[d];
        // Samples are whole numbers already: a carrier rounded onto them without dither would
        // be a staircase, rich in harmonics that no receiver makes.
        TriangularNoise dither(0x94D049BB133111EBull ^ (first_sample * 0x9E3779B97F4A7C15ull) ^ (d << 56));
        for (std::uint64_t t = 0; t < ntime; ++t) {
            const double seconds = static_cast<double>(first_sample + t) * tbin();
            const double frequency = drift.start_hz + drift.rate_hz_per_s * seconds;
            // Tested before the cast, because converting a negative double to an unsigned type is
            // undefined. The loop goes on, since a rising carrier may enter the band later.
            if (frequency < 0.0) continue;
            // With channels of 1 MHz, 2.25 MHz falls in channel 2, whose centre is 2.5 MHz, so the
            // carrier appears there at -0.25 MHz.
            const auto channel = static_cast<std::uint64_t>(frequency / width);
            if (channel >= obsnchan) continue;
            // The phase of the whole carrier, less the channel centre's: the channel's baseband signal.
            const double centre = (static_cast<double>(channel) + 0.5) * width;
            // The phase is the integral of the frequency, hence the factor 0.5 on the drift term;
            // using rate * t * t would double the drift.
            const double cycles = drift.start_hz * seconds + 0.5 * drift.rate_hz_per_s * seconds * seconds -
                                  centre * seconds;
            // Whole cycles are dropped so that the sine and cosine get an argument within one
            // turn.
            const double phase = 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
            auto* sample = reinterpret_cast<std::int8_t*>(data + channel * channel_bytes + 4 * t);
            const double re = drift.amplitude * std::cos(phase);
            const double im = drift.amplitude * std::sin(phase);
            for (int pol = 0; pol < 2; ++pol) {
                sample[2 * pol] = eight_bit_value(sample[2 * pol] + (swap_iq ? im : re) + 0.5 * dither.next());
                sample[2 * pol + 1] = eight_bit_value(sample[2 * pol + 1] + (swap_iq ? re : im) + 0.5 * dither.next());
            }
        }
    }
}

// A complex channel is sampled at its own bandwidth: 0.5 MHz gives 2 microseconds. The sign of the
// bandwidth does not matter.
double SyntheticGuppi::tbin() const { return 1.0 / (std::abs(chan_bw_mhz) * 1e6); }

// A pktsize of 0 stands for the smallest packet, one time sample of all channels.
std::uint64_t SyntheticGuppi::packet_size() const {
    return pktsize != 0 ? pktsize : obsnchan * bytes_per_time_sample();
}

// With 64 channels of 4 bytes, 8192-byte packets hold 32 samples, while a size of 300 throws.
std::uint64_t SyntheticGuppi::samples_per_packet() const {
    const std::uint64_t per_sample = obsnchan * bytes_per_time_sample();
    if (packet_size() % per_sample != 0) {
        throw std::invalid_argument("Synthetic packet size must hold whole time samples of every channel");
    }
    return packet_size() / per_sample;
}

// Gaps add up: each one placed at or before this block moves it. With 1024 samples per block, 32
// per packet and a gap of 64 samples before block 2, block 1 starts 32 packets after first_pktidx
// and block 2 starts 66 after it.
std::uint64_t SyntheticGuppi::pktidx_of_block(std::uint64_t block) const {
    std::uint64_t samples = block * ntime;
    for (const auto& [gap_block, gap_samples] : gaps_before_block) {
        if (gap_block <= block) samples += gap_samples;
    }
    const std::uint64_t per_packet = samples_per_packet();
    if (samples % per_packet != 0) throw std::invalid_argument("Synthetic gaps and blocks must be whole packets");
    return first_pktidx + samples / per_packet;
}

// Day 40587 of the modified Julian calendar is 1 January 1970, so day 40588 and 10 s give 86410.
double SyntheticGuppi::start_unix_seconds() const {
    return (static_cast<double>(stt_imjd) - 40587.0) * 86400.0 + static_cast<double>(stt_smjd);
}

std::filesystem::path SyntheticGuppi::write_file(const std::filesystem::path& path, std::uint64_t first_block) const {
    if (nbits != 8 && nbits != 2) throw std::invalid_argument("Synthetic files hold 8-bit or 2-bit samples");
    // The bin test also rejects an nfft of 0, which would otherwise be a divisor below.
    if (tone && (tone->channel >= obsnchan || tone->bin >= tone->nfft)) {
        throw std::invalid_argument("Synthetic tone outside the channels or bins");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot create synthetic raw file " + path.string());

    // The tone repeats every nfft samples, so one period per polarisation pair serves every block.
    std::vector<std::complex<double>> tone_period;
    if (tone) {
        // Bin nfft / 2 is the channel centre: with nfft 8, bin 4 is constant and bin 6 turns 0.25
        // cycles per sample.
        const double cycles_per_sample =
            (static_cast<double>(tone->bin) - static_cast<double>(tone->nfft / 2)) / static_cast<double>(tone->nfft);
        for (std::uint64_t s = 0; s < tone->nfft; ++s) {
            tone_period.push_back(std::polar(tone->amplitude, 2.0 * std::numbers::pi * cycles_per_sample * s));
        }
    }

    const std::uint64_t per_packet = samples_per_packet();
    // One buffer is reused for all blocks, so each fill branch below must overwrite every byte
    // before signals are placed on it.
    std::vector<std::uint8_t> data(blocsize());
    for (std::uint64_t block = first_block; block < first_block + blocks_per_file; ++block) {
        const std::uint64_t pktidx = pktidx_of_block(block);
        std::vector<std::pair<std::string, std::string>> values = {
            {"BACKEND", quoted("GUPPI")},
            {"TELESCOP", quoted("SYNTH")},
            {"OBSERVER", quoted("Tester")},
            {"SRC_NAME", quoted("TONE")},
            {"PROJID", quoted("TEST01")},
            {"OBS_MODE", quoted("RAW")},
            {"OBSFREQ", fmt::format("{:.17g}", obsfreq_mhz)},
            {"CHAN_BW", fmt::format("{:.17g}", chan_bw_mhz)},
            {"OBSNCHAN", std::to_string(obsnchan)},
            {"NPOL", npol_card},
            {"NBITS", std::to_string(nbits)},
            {"TBIN", fmt::format("{:.17g}", tbin())},
            {"BLOCSIZE", std::to_string(blocsize())},
            {"DIRECTIO", directio ? "1" : "0"},
            {"OVERLAP", "0"},
            {"STT_IMJD", std::to_string(stt_imjd)},
            {"STT_SMJD", std::to_string(stt_smjd)},
            {"PKTFMT", quoted("1SFA")},
            {"PKTSIZE", std::to_string(packet_size())},
            {"NPKT", std::to_string(ntime / per_packet)},
            {"PKTIDX", std::to_string(pktidx)},
        };
        // A known key keeps its place and gets the new value; others go to the end. Values are
        // used as given, so strings need their own quotes, and only the header changes, not the
        // samples.
        for (const auto& [key, value] : cards) {
            auto existing = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
            if (existing != values.end()) existing->second = value;
            else values.emplace_back(key, value);
        }
        std::string header;
        for (const auto& [key, value] : values) header += card_text(key, value);
        for (auto raw : raw_cards) {
            // Raw cards are padded or cut to 80 characters without the length check in card_text.
            raw.resize(kCard, ' ');
            header += raw;
        }
        if (write_end_card) header += std::string("END").append(kCard - 3, ' ');
        const std::uint64_t header_start = static_cast<std::uint64_t>(out.tellp());
        if (directio) {
            const std::uint64_t end = header_start + header.size();
            // Padding follows the position in the file, not the header's length alone: a header of
            // 1760 bytes at offset 0 gets 288 blanks, and one ending on a multiple of 512 gets
            // none.
            header.append((512 - end % 512) % 512, ' ');
        }
        out.write(header.data(), static_cast<std::streamsize>(header.size()));

        // Gaps are included in this position, so times and phases jump over missing packets as a
        // continuous signal would.
        const std::uint64_t block_first_sample = pktidx * per_packet;
        if (nbits == 8 && noise_rms > 0.0 && (band_shape || !bursts.empty())) {
            write_shaped_noise(data.data(), block, block_first_sample);
        } else if (nbits == 8 && noise_rms > 0.0) {
            // Triangular noise: the sum of two uniform values has variance 1/6 of its half-width squared.
            const double half_width = noise_rms * std::sqrt(6.0);
            std::uint64_t state = 0xD1B54A32D192ED03ull ^ (block * 0x9E3779B97F4A7C15ull);
            for (auto& byte : data) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const double u = static_cast<double>(state & 0xFFFF) / 65535.0 +
                                 static_cast<double>((state >> 16) & 0xFFFF) / 65535.0 - 1.0;
                byte = static_cast<std::uint8_t>(eight_bit_value(u * half_width));
            }
        } else if (nbits == 8) {
            std::fill(data.begin(), data.end(), std::uint8_t{0});
        } else {
            // Zero is not a 2-bit level: the quiet channels get deterministic +-1 noise,
            // whose spectrum is flat, instead of a constant that would peak at zero frequency.
            std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (block * 0xBF58476D1CE4E5B9ull);
            for (auto& byte : data) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // Each bit pair becomes 01 (code 1, +1) or 10 (code 2, -1).
                const unsigned low_bits = static_cast<unsigned>(state >> 24) & 0x55u;
                // Each pair gets exactly one set bit: low_bits 0x41 gives 0x69, the pairs 01 10 10
                // 01.
                byte = static_cast<std::uint8_t>(low_bits | ((~low_bits & 0x55u) << 1));
            }
        }
        if (tone) {
            const std::uint64_t first_sample = pktidx * per_packet;
            const std::uint64_t channel_bytes = ntime * bytes_per_time_sample();
            std::uint8_t* channel_data = data.data() + tone->channel * channel_bytes;
            for (std::uint64_t t = 0; t < ntime; ++t) {
                const auto value = tone_period[(first_sample + t) % tone->nfft];
                // Exchanging the two components mirrors the spectrum about the channel centre.
                const double first = swap_iq ? value.imag() : value.real();
                const double second = swap_iq ? value.real() : value.imag();
                if (nbits == 8) {
                    auto* sample = reinterpret_cast<std::int8_t*>(channel_data + 4 * t);
                    sample[0] = eight_bit_value(first);
                    sample[1] = eight_bit_value(second);
                    // Otherwise the second polarisation keeps its noise or zeros.
                    if (tone->both_polarisations) {
                        sample[2] = sample[0];
                        sample[3] = sample[1];
                    }
                } else {
                    // Four 2-bit codes share a byte, and both polarisations get the same pair:
                    // codes 0 and 3 give 0x33.
                    const std::uint8_t pair = static_cast<std::uint8_t>(two_bit_code(first) << 2 | two_bit_code(second));
                    channel_data[t] = static_cast<std::uint8_t>(pair << 4 | pair);
                }
            }
        }
        // Must follow the tone, which overwrites its channel and would erase a carrier there.
        if (nbits == 8) add_drifts(data.data(), block_first_sample);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    out.close();
    if (!out) throw std::runtime_error("Failed to write synthetic raw file " + path.string());
    return path;
}

std::vector<std::string> SyntheticGuppi::write_files(const std::filesystem::path& folder, const std::string& stem,
                                                     std::uint64_t files) const {
    std::vector<std::string> paths;
    for (std::uint64_t file = 0; file < files; ++file) {
        const auto path = folder / fmt::format("{}.{:04}.raw", stem, file);
        // Each file starts where the last one ended: with 4 blocks per file, file 2 starts at
        // block 8.
        write_file(path, file * blocks_per_file);
        paths.push_back(path.string());
    }
    return paths;
}

}  // namespace telmora::test
