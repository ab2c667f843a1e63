#pragma once
// Reader of a list of GUPPI raw files, block by block: each block is a header
// (see GuppiHeader) followed by BLOCSIZE bytes of 8-bit or 2-bit complex samples,
// OBSNCHAN channel sections in channel order, each holding ntime time samples of
// both polarisations.

#include <array>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/pipeline/raw/guppi_header.h"
#include "server/pipeline/raw/prec_time.h"

namespace telmora {

struct GuppiBlock {
    GuppiHeader header;
    // Channels held, ntime, npol of the data last read.
    std::array<std::uint64_t, 3> shape{};
    // Ordered channel, then time sample, then polarisation.
    std::vector<std::complex<float>> samples;
    // The same values as read from 8-bit data (real then imaginary), held instead of
    // `samples` when the reader keeps 8-bit samples (see GuppiReader::keep_8bit_samples):
    // a quarter of the bytes to write and to read back.
    std::vector<std::int8_t> samples_8bit;
    // -1 when the job inverts the channel order.
    float chan_order_sign = 1.0f;

    // Unix time of the block's first sample: the scan start plus the packet offset.
    PrecTime get_start_time() const;
    // Centre frequency in MHz of channel number channel of the file (not of the channels held).
    double get_chan_freq(std::uint64_t channel) const;
};

// Every failure to read (a missing file, a short read, a failed seek, a damaged or
// unsupported header) throws GuppiError naming the file and block; false from
// advance_block means only that the data of the whole list has been read.
class GuppiReader {
public:
    GuppiReader(const std::string& filename, bool swap_iq, bool invert_channel_order);
    GuppiReader(std::vector<std::string> filenames, bool swap_iq, bool invert_channel_order);
    ~GuppiReader();
    GuppiReader(const GuppiReader&) = delete;
    GuppiReader& operator=(const GuppiReader&) = delete;

    // Moves to the next block of the list and reads its header; with read_data also
    // loads channels first_channel onward (channel_count of them, 0 for all remaining).
    // file_changed, when given, is set each time the reader leaves a file.
    bool advance_block(bool read_data = true, std::uint64_t first_channel = 0, std::uint64_t channel_count = 0,
                       bool* file_changed = nullptr);

    // Makes block block_number (counted from 1; 0 acts as 1) of file file_index the current
    // block with the given channels loaded (all by default). A file_index past the list
    // leaves the reader exhausted and returns true; false when that file has fewer blocks.
    bool advance_to_block(std::uint64_t file_index, std::uint64_t block_number, std::uint64_t first_channel = 0,
                          std::uint64_t channel_count = 0);

    std::shared_ptr<GuppiBlock> get_block_ptr() const;
    // With keep, blocks of 8-bit data hold their samples in samples_8bit (IQ already
    // swapped when asked) and leave `samples` empty; 2-bit data is always unpacked to floats.
    void keep_8bit_samples(bool keep) { keep_8bit = keep; }
    // Back to the start of the list.
    void close_file();

    std::uint64_t get_block_index() const { return block_index; }
    std::uint64_t get_file_index() const { return file_index; }
    std::uint64_t get_file_position() const;
    std::string get_current_filename() const;
    bool at_end_of_files() const { return file_index >= filenames.size(); }

private:
    void open_current_file();
    void close_current_file();
    void leave_file(bool* file_changed);
    [[noreturn]] void fail(const std::string& problem) const;
    void seek_forward(std::int64_t bytes, const char* what);
    // Whether the next header (a printable card with the current header's first key)
    // starts at byte position of the open file. Reads without moving the file position.
    bool header_starts_at(std::uint64_t position) const;
    // Throws unless the current block's data, starting at data_start, ends at the end of
    // the file or where the next header starts.
    void check_next_header_start(std::uint64_t data_start) const;
    void convert_samples(std::uint64_t bytes);
    void keep_8bit_values(std::uint64_t bytes);

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<GuppiBlock> block_ptr;
    std::FILE* fp = nullptr;
    std::vector<std::string> filenames;
    std::uint64_t file_index = 0;
    std::uint64_t block_index = 0;
    bool swap_iq = false;
    bool keep_8bit = false;
    std::vector<std::uint8_t> raw_buffer;
    std::uint64_t file_size = 0;
    // Byte after the current block's END card.
    std::uint64_t header_end = 0;
};

}  // namespace telmora
