#pragma once
// Writer of small synthetic GUPPI raw files for tests and benchmarks: 8-bit or 2-bit
// samples, optional DIRECTIO padding, a packet index that continues across blocks and
// files (with optional gaps), and an optional phase-continuous tone that lands in a
// chosen channel and FFT bin.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telmora::test {

struct SyntheticTone {
    std::uint64_t channel = 0;  // channel number in the file
    // Column of the tone within its channel's nfft-bin spectrum with zero frequency in
    // the middle: bin nfft/2 is the channel centre, bin 0 its lower edge.
    std::uint64_t bin = 0;
    std::uint64_t nfft = 16;
    double amplitude = 40.0;  // in sample units (8-bit) or of the 2-bit levels
    // False: polarisation 1 keeps its noise (8-bit samples only).
    bool both_polarisations = true;
};

// A carrier whose frequency moves linearly with time and crosses channels, as a drifting
// transmitter does. Frequencies are offsets from the band's lower edge (channel 0's low
// end), time counts from the recording's first sample.
struct SyntheticDrift {
    double start_hz = 0.0;
    double rate_hz_per_s = 0.0;
    double amplitude = 12.0;  // in sample units, added to the noise (8-bit samples only)
};

// A short broadband burst: the noise of every channel (or of `channels` channels from
// `first_channel` on) is scaled up for a while.
struct SyntheticBurst {
    double start_s = 0.0;
    double duration_s = 0.0;
    double gain = 4.0;
    std::uint64_t first_channel = 0;
    std::uint64_t channels = 0;  // 0: every channel

    bool covers(std::uint64_t channel) const {
        return channels == 0 || (channel >= first_channel && channel < first_channel + channels);
    }
};

struct SyntheticGuppi {
    int nbits = 8;              // 8 or 2
    std::string npol_card = "2";  // value of the NPOL card ("4" stands for two polarisations)
    std::uint64_t obsnchan = 4;
    std::uint64_t ntime = 64;  // time samples per channel in one block
    std::uint64_t blocks_per_file = 2;
    double obsfreq_mhz = 1500.0;
    double chan_bw_mhz = 3.0;  // negative: frequency falls with channel number
    bool directio = false;
    std::uint64_t stt_imjd = 60000;
    std::uint64_t stt_smjd = 43200;
    std::uint64_t first_pktidx = 0;
    // Bytes per packet; 0 means one time sample of every channel per packet, so the
    // packet index counts time samples.
    std::uint64_t pktsize = 0;
    // Missing time samples before a block, keyed by the block's number counted over all files from 0.
    std::map<std::uint64_t, std::uint64_t> gaps_before_block;
    std::optional<SyntheticTone> tone;
    // 8-bit files: deterministic noise of about this standard deviation (in sample units)
    // on every sample the tone does not set; 0 leaves them at zero.
    double noise_rms = 0.0;
    // 8-bit files: noise shaped as a receiver band (weaker towards both ends of the band,
    // and rolling off towards each channel's edges as a filter bank's channels do).
    bool band_shape = false;
    std::vector<SyntheticDrift> drifts;   // 8-bit files only
    std::vector<SyntheticBurst> bursts;   // 8-bit files with noise only
    // Writes each complex value imaginary first (a recorder with swapped I/Q).
    bool swap_iq = false;
    // Cards written after the generated ones and before END, as key and raw value text;
    // a key that is already generated replaces that card's value instead.
    std::vector<std::pair<std::string, std::string>> cards;
    // Verbatim 80-character card texts (padded) added before END, e.g. malformed ones.
    std::vector<std::string> raw_cards;
    bool write_end_card = true;

    double tbin() const;
    std::uint64_t bytes_per_time_sample() const { return static_cast<std::uint64_t>(nbits) * 2 * 2 / 8; }
    std::uint64_t blocsize() const { return obsnchan * ntime * bytes_per_time_sample(); }
    std::uint64_t packet_size() const;
    // Time samples per packet of one channel.
    std::uint64_t samples_per_packet() const;

    // Writes one file holding blocks [first_block, first_block + blocks_per_file) of the
    // recording; returns the file's path.
    std::filesystem::path write_file(const std::filesystem::path& path, std::uint64_t first_block = 0) const;
    // Writes `files` consecutive files "<stem>.NNNN.raw" into folder, the packet index and
    // the tone continuing from one file to the next.
    std::vector<std::string> write_files(const std::filesystem::path& folder, const std::string& stem,
                                         std::uint64_t files) const;

    // Seconds of recording one file holds (gaps excluded).
    double file_seconds() const { return static_cast<double>(blocks_per_file * ntime) * tbin(); }

    // The noise of one block with the band shape and bursts; samples count from the recording's start.
    void write_shaped_noise(std::uint8_t* data, std::uint64_t block, std::uint64_t first_sample) const;
    // Adds the drifting carriers to one block.
    void add_drifts(std::uint8_t* data, std::uint64_t first_sample) const;

    // Packet index of a block counted over all files, gaps included.
    std::uint64_t pktidx_of_block(std::uint64_t block) const;
    // Unix start time of the recording (pktidx 0) as the reader derives it, in seconds.
    double start_unix_seconds() const;
};

}  // namespace telmora::test
