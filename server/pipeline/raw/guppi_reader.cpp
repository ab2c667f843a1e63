/*
 * Walks a list of GUPPI raw files block by block and leaves each block's samples in memory as
 * complex floats or as the original 8-bit integers. advance_block drives everything: it opens a
 * file when none is open, parses the header, checks that the data section ends where the file
 * continues, then skips the data or loads and unpacks the requested channels. Between calls the
 * open file must stand at the start of the next header, so each successful path ends there. One
 * GuppiBlock is reused throughout, and advance_to_block repositions by closing the file and
 * replaying advance_block from its start.
 */
#include "server/pipeline/raw/guppi_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "common/logging.h"
#include "common/platform.h"
#include "common/regular_file.h"

namespace telmora {

namespace {

constexpr std::uint64_t kDirectIoAlignment = 512;

// Values of the 2-bit codes 0 to 3.
constexpr float kTwoBitLevels[4] = {3.335875f, 1.0f, -1.0f, -3.335875f};

// One byte of 2-bit data holds two complex values: bit pairs 7-6 and 5-4, then 3-2 and 1-0.
struct TwoBitTable {
    // Both tables are indexed by the raw byte. Byte 0x1B has the codes 0, 1, 2, 3, so plain gives
    // 3.335875, 1, -1, -3.335875, and swapped exchanges the two values inside each complex pair:
    // 1, 3.335875, -3.335875, -1.
    std::array<std::array<float, 4>, 256> plain{};
    std::array<std::array<float, 4>, 256> swapped{};
    TwoBitTable() {
        for (int byte = 0; byte < 256; ++byte) {
            const float a = kTwoBitLevels[(byte >> 6) & 3], b = kTwoBitLevels[(byte >> 4) & 3];
            const float c = kTwoBitLevels[(byte >> 2) & 3], d = kTwoBitLevels[byte & 3];
            plain[byte] = {a, b, c, d};
            swapped[byte] = {b, a, d, c};
        }
    }
};

// The static local is built once, on the first call, and C++ makes that initialisation
// thread-safe.
const TwoBitTable& two_bit_table() {
    static const TwoBitTable table;
    return table;
}

// Runs `body` over [begin, end) pieces of [0, count) on OpenCV's threads; pieces start
// on multiples of `align`. A block's samples are converted this way: a single thread
// would leave the cores idle while it reads.
template <typename Body>
void in_parallel_chunks(std::uint64_t count, std::uint64_t align, const Body& body) {
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
    // Rounds up, so 2,500,000 elements make 3 chunks, the last one ending at count instead of 3 x
    // 2^20. A count of zero gives no chunks and runs the body once on an empty range.
    const std::uint64_t chunks = (count + kChunk - 1) / kChunk;
    if (chunks <= 1) {
        body(0, count);
        return;
    }
    cv::parallel_for_(cv::Range(0, static_cast<int>(chunks)), [&](const cv::Range& range) {
        const std::uint64_t begin = static_cast<std::uint64_t>(range.start) * kChunk / align * align;
        const std::uint64_t end = std::min(count, static_cast<std::uint64_t>(range.end) * kChunk / align * align);
        body(begin, end);
    });
}

// Grows a vector to `size` elements. Fresh pages cost a fault each, which is slow on some
// systems: mapping them from all threads first beats one thread taking every fault while it
// zero-fills the elements.
template <typename T>
void grow_to(std::vector<T>& values, std::size_t size) {
    // Only a growing capacity brings in new pages. Blocks of equal or smaller size reuse the
    // storage, and a resize to the same size touches no element.
    if (values.capacity() < size) {
        values.reserve(size);
        auto* data = reinterpret_cast<std::uint8_t*>(values.data());
        in_parallel_chunks(size * sizeof(T), 1, [&](std::uint64_t begin, std::uint64_t end) {
            platform::populate_for_writing(data + begin, end - begin);
        });
    }
    values.resize(size);
}

}  // namespace

// Example: MJD 40587 is 1 January 1970, so stt_imjd 40588 with stt_smjd 43200 is 1.5 days, or
// 129600 Unix seconds.
PrecTime GuppiBlock::get_start_time() const {
    const auto& h = header;
    // MJD to Julian date to Unix seconds.
    const double t = ((static_cast<double>(h.stt_imjd) + 2400000.5) + static_cast<double>(h.stt_smjd) / 86400.0 -
                      2440587.5) *
                     86400.0;
    PrecTime start(t);
    // The offset is added to the PrecTime, where it joins the separate fraction. Added to t it
    // would be rounded to the spacing of a present-day Unix time in a double, about 0.24
    // microseconds.
    start += h.packet_offset_seconds();
    return start;
}

// obsfreq is the middle of the band, so channel 0 lies half of (obsnchan - 1) channel widths away.
// With obsfreq 100, chan_bw 1 and 4 channels, channels 0 to 3 run from 98.5 to 101.5; a sign of -1
// flips both terms and they run from 101.5 down to 98.5.
double GuppiBlock::get_chan_freq(std::uint64_t channel) const {
    const double half_span = chan_order_sign * 0.5 * (static_cast<double>(header.obsnchan) - 1.0) * header.chan_bw;
    const float position = static_cast<float>(channel) * chan_order_sign;
    return header.obsfreq - half_span + position * header.chan_bw;
}

GuppiReader::GuppiReader(const std::string& filename, bool swap_iq, bool invert_channel_order)
    : GuppiReader(std::vector<std::string>{filename}, swap_iq, invert_channel_order) {}

GuppiReader::GuppiReader(std::vector<std::string> filenames_, bool swap_iq_, bool invert_channel_order)
    : logger(named_logger_or_silent("GupRead")),
      block_ptr(std::make_shared<GuppiBlock>()),
      filenames(std::move(filenames_)),
      swap_iq(swap_iq_) {
    logger->debug("constructor");
    block_ptr->chan_order_sign = invert_channel_order ? -1.0f : 1.0f;
}

GuppiReader::~GuppiReader() {
    logger->debug("destructor");
    close_current_file();
}

// The same object is handed out for the life of the reader and the next advance overwrites it, so
// a caller must finish with or copy its contents first.
std::shared_ptr<GuppiBlock> GuppiReader::get_block_ptr() const {
    logger->debug("get_block_ptr");
    return block_ptr;
}

void GuppiReader::close_current_file() {
    if (fp != nullptr) std::fclose(fp);
    fp = nullptr;
    file_size = 0;
}

void GuppiReader::close_file() {
    close_current_file();
    file_index = 0;
    block_index = 0;
}

// Zero is returned both when no file is open and when the position cannot be told.
std::uint64_t GuppiReader::get_file_position() const {
    if (fp == nullptr) return 0;
    const off_t position = ftello(fp);
    return position < 0 ? 0 : static_cast<std::uint64_t>(position);
}

std::string GuppiReader::get_current_filename() const {
    return file_index < filenames.size() ? filenames[file_index] : std::string();
}

// The number in the message is block_index as it stands, so advance_block counts a block before
// reporting a problem with it. The file stays open at the position where the failure was found.
void GuppiReader::fail(const std::string& problem) const {
    const std::string message = fmt::format("{} (block {} of file {})", problem, block_index, get_current_filename());
    logger->error(message);
    throw GuppiError(message);
}

// On failure fp stays null and file_index does not move, so another advance_block tries the same
// file again.
void GuppiReader::open_current_file() {
    const std::string& path = filenames[file_index];
    logger->debug("opening file {}", path);
    try {
        // release() hands the FILE to fp, and from here close_current_file is what closes it.
        fp = open_regular_file(path).release();
    } catch (const NotARegularFile& e) {
        logger->error(e.what());
        throw GuppiError(e.what());
    }
    if (fp == nullptr) {
        const std::string message = fmt::format("Failed to open file {}: {}", path, std::strerror(errno));
        logger->error(message);
        throw GuppiError(message);
    }
    struct stat status {};
    if (fstat(fileno(fp), &status) != 0) {
        close_current_file();
        throw GuppiError(fmt::format("Cannot tell the size of file {}: {}", path, std::strerror(errno)));
    }
    // Taken once per opening: the truncation and next-header checks use this size even if the file
    // grows afterwards.
    file_size = static_cast<std::uint64_t>(status.st_size);
}

// The flag is only ever set to true here, so the caller must clear it before the call. Block
// numbers start again in each file.
void GuppiReader::leave_file(bool* file_changed) {
    close_current_file();
    if (file_changed != nullptr) *file_changed = true;
    ++file_index;
    block_index = 0;
}

void GuppiReader::seek_forward(std::int64_t bytes, const char* what) {
    if (bytes != 0 && fseeko(fp, bytes, SEEK_CUR) != 0) fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool GuppiReader::advance_block(bool read_data, std::uint64_t first_channel, std::uint64_t channel_count,
                                bool* file_changed) {
    logger->trace("advance_block");
    // The header object outlives the block and the file, which is how a key absent from a later
    // header keeps its earlier value.
    GuppiHeader& header = block_ptr->header;
    for (;;) {
        if (fp == nullptr) {
            logger->debug("fp == nullptr");
            if (file_index >= filenames.size()) {
                logger->debug("file_index >= filenames.size()");
                return false;
            }
            open_current_file();
        }
        logger->trace("reading file {} block {}", file_index, block_index);
        bool header_read = false;
        try {
            header_read = header.read_header(fp);
        } catch (const GuppiError& e) {
            // Counts the block whose header failed, so a damaged first header is reported as block
            // 1.
            ++block_index;
            fail(e.what());
        }
        if (header_read) break;
        logger->debug("End of file reached");
        // The loop then tries the next file, so an empty file is passed over and one call may
        // leave several files.
        leave_file(file_changed);
    }

    ++block_index;
    // Also refuses a header with no channels, which keeps the subtraction below from wrapping and
    // the division by obsnchan away from zero.
    if (first_channel >= header.obsnchan) {
        logger->error("Requested first channel index is too large");
        fail(fmt::format("Requested first channel index {} is too large for {} channels", first_channel,
                         header.obsnchan));
    }
    // A request beyond the last channel is cut short: with 64 channels, first channel 60 and count
    // 10, 4 channels are loaded.
    std::uint64_t channels = header.obsnchan - first_channel;
    if (channel_count != 0 && channel_count < channels) channels = channel_count;

    header_end = get_file_position();
    if (header.directio) {
        const std::uint64_t position = header_end;
        // Bytes up to the next multiple of 512: a header ending at 1000 needs 24, to reach 1024.
        // The outer remainder turns 512 into 0 when the position is already aligned.
        const std::uint64_t padding = (kDirectIoAlignment - position % kDirectIoAlignment) % kDirectIoAlignment;
        seek_forward(static_cast<std::int64_t>(padding), "Failed to seek to the data section");
    }
    const std::uint64_t data_start = get_file_position();
    const auto blocsize = static_cast<std::uint64_t>(header.blocsize);
    // A seek beyond the end of a file succeeds, so the start is compared first. Subtracting from
    // file_size then cannot wrap, as adding a huge BLOCSIZE to the start could.
    if (data_start > file_size || file_size - data_start < blocsize) {
        fail(fmt::format("Block data is truncated: {} bytes expected from byte {} but the file has {} bytes",
                         blocsize, data_start, file_size));
    }

    // Runs before the data is skipped or read, so a wrong block size is caught in both cases.
    check_next_header_start(data_start);

    if (!read_data) {
        logger->trace("skipping data portion because you told me so");
        seek_forward(header.blocsize, "Failed to skip the data section");
        return true;
    }

    const std::uint64_t bytes_per_channel = blocsize / header.obsnchan;
    const std::uint64_t bytes = channels * bytes_per_channel;
    // Channels are stored one after another, so the wanted ones form a single contiguous range.
    // With BLOCSIZE 4096, 4 channels, first channel 1 and count 2, this skips 1024 bytes, the read
    // takes 2048 and the last seek passes the remaining 1024.
    seek_forward(static_cast<std::int64_t>(first_channel * bytes_per_channel), "Failed to seek to first channel");
    logger->trace("Reading {} bytes of data", bytes);
    // Kept 8-bit values are read straight into the block; everything else is unpacked from raw_buffer.
    const bool keep_values = keep_8bit && header.nbits == 8;
    std::uint8_t* destination = nullptr;
    if (keep_values) {
        grow_to(block_ptr->samples_8bit, bytes);
        destination = reinterpret_cast<std::uint8_t*>(block_ptr->samples_8bit.data());
    } else {
        grow_to(raw_buffer, bytes);
        destination = raw_buffer.data();
    }
    const std::size_t got = std::fread(destination, 1, bytes, fp);
    if (got != bytes) {
        fail(fmt::format("Failed to read {} bytes of data (got {}{}{})", bytes, got, std::ferror(fp) ? ": " : "",
                         std::ferror(fp) ? std::strerror(errno) : ""));
    }
    seek_forward(static_cast<std::int64_t>((header.obsnchan - first_channel - channels) * bytes_per_channel),
                 "Failed to seek past last channel");

    // Must be set before the samples are processed: both methods below compare its product with
    // the number of bytes read.
    block_ptr->shape = {channels, header.ntime, static_cast<std::uint64_t>(header.npol)};
    if (keep_values) {
        keep_8bit_values(bytes);
    } else {
        convert_samples(bytes);
    }
    return true;
}

bool GuppiReader::header_starts_at(std::uint64_t position) const {
    const GuppiHeader& header = block_ptr->header;
    if (position > file_size || file_size - position < GuppiHeader::kCardSize) return false;
    char next[GuppiHeader::kCardSize];
    std::size_t got = 0;
    while (got < sizeof(next)) {
        // pread leaves the offset and the stdio buffer of fp alone, so the caller's next read is
        // unaffected. It may return fewer bytes than asked, hence the loop; an interrupted call is
        // repeated, and an end of file or other error counts as no header.
        const ssize_t n = ::pread(fileno(fp), next + got, sizeof(next) - got, static_cast<off_t>(position + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view card(next, sizeof(next));
    return GuppiHeader::is_printable_card(card) && GuppiHeader::card_key(card) == header.first_key;
}

void GuppiReader::check_next_header_start(std::uint64_t data_start) const {
    const GuppiHeader& header = block_ptr->header;
    // advance_block has already established that this does not exceed file_size, so the
    // subtractions from file_size below cannot wrap.
    const std::uint64_t data_end = data_start + static_cast<std::uint64_t>(header.blocsize);
    if (data_end == file_size || header_starts_at(data_end)) return;
    // The data section must end where the next header begins: anything else means the
    // block size or the DIRECTIO padding is not what the header says, and every later
    // block would be read from the wrong bytes.
    const std::uint64_t padding = data_start - header_end;
    // Tests whether the data began right after the header. With a header ending at 1000, 24 bytes
    // of padding and BLOCSIZE 4096, the data should end at 5120; a header found at 5096 shows that
    // the padding was never written.
    if (header.directio && padding != 0 && header_starts_at(data_end - padding)) {
        fail(fmt::format("DIRECTIO = 1 but the header ending at byte {} is not padded to a multiple of {} bytes: the "
                         "next header starts at byte {}, not at byte {}",
                         header_end, kDirectIoAlignment, data_end - padding, data_end));
    }
    const std::string where = file_size - data_end < GuppiHeader::kCardSize
                                  ? fmt::format("the file ends {} bytes later", file_size - data_end)
                                  : fmt::format("no header starting with {} follows", header.first_key);
    fail(fmt::format("BLOCSIZE {} does not match the file: the data from byte {}{} ends at byte {}, where {}",
                     header.blocsize, data_start,
                     header.directio ? fmt::format(" (after {} bytes of DIRECTIO padding)", padding) : std::string(),
                     data_end, where));
}

void GuppiReader::keep_8bit_values(std::uint64_t bytes) {
    const auto& shape = block_ptr->shape;
    const std::uint64_t values = shape[0] * shape[1] * shape[2];
    // Each complex value takes two bytes, one real and one imaginary.
    if (values != bytes / 2) fail(fmt::format("Invalid shape: {}x{}x{} != {}", shape[0], shape[1], shape[2], bytes / 2));
    // A block holds one form of its samples only, so that memory stays that of one.
    std::vector<std::complex<float>>().swap(block_ptr->samples);
    if (!swap_iq) return;
    // Real and imaginary trade places: the bytes of every 16-bit pair.
    auto* pairs = reinterpret_cast<std::uint16_t*>(block_ptr->samples_8bit.data());
    in_parallel_chunks(bytes / 2, 1, [&](std::uint64_t begin, std::uint64_t end) {
        // Exchanging the two halves gives the same result in either byte order: 0x1234 becomes
        // 0x3412. The cast drops the high bits left by promotion to int.
        for (std::uint64_t k = begin; k < end; ++k) pairs[k] = static_cast<std::uint16_t>((pairs[k] << 8) | (pairs[k] >> 8));
    });
}

void GuppiReader::convert_samples(std::uint64_t bytes) {
    const auto& header = block_ptr->header;
    const auto& shape = block_ptr->shape;
    const std::uint64_t values = shape[0] * shape[1] * shape[2];
    const std::uint8_t* in = raw_buffer.data();
    auto& samples = block_ptr->samples;
    std::vector<std::int8_t>().swap(block_ptr->samples_8bit);
    if (header.nbits == 2) {
        // A byte holds two complex values, so 1000 bytes must match a shape of 2000 values.
        if (values != 2 * bytes) {
            fail(fmt::format("Invalid shape: {}x{}x{}*2 = {} != {}", shape[0], shape[1], shape[2], values * 2,
                             bytes * 2));
        }
        grow_to(samples, values);
        float* out = reinterpret_cast<float*>(samples.data());
        const auto& table = swap_iq ? two_bit_table().swapped : two_bit_table().plain;
        in_parallel_chunks(bytes, 1, [&](std::uint64_t begin, std::uint64_t end) {
            // Byte k fills floats 4k to 4k + 3 and nothing else, so the threads write to separate
            // places and need no lock.
            for (std::uint64_t k = begin; k < end; ++k) std::memcpy(out + 4 * k, table[in[k]].data(), 4 * sizeof(float));
        });
    } else if (header.nbits == 8) {
        if (values != bytes / 2) fail(fmt::format("Invalid shape: {}x{}x{} != {}", shape[0], shape[1], shape[2], bytes / 2));
        grow_to(samples, values);
        float* out = reinterpret_cast<float*>(samples.data());
        const auto* signed_in = reinterpret_cast<const std::int8_t*>(in);
        // An alignment of 2 keeps a real and imaginary pair in one piece, since the swapping loop
        // reads and writes both k and k + 1.
        in_parallel_chunks(bytes, 2, [&](std::uint64_t begin, std::uint64_t end) {
            if (swap_iq) {
                for (std::uint64_t k = begin; k < end; k += 2) {
                    out[k] = signed_in[k + 1];
                    out[k + 1] = signed_in[k];
                }
            } else {
                // OpenCV's conversion is vectorised; every 8-bit value converts exactly either way.
                const int count = static_cast<int>(end - begin);
                const cv::Mat from(1, count, CV_8S, const_cast<std::int8_t*>(signed_in + begin));
                // A Mat built over existing memory. Its size and type already match the result, so
                // convertTo writes straight into samples; with a mismatch it would allocate its
                // own buffer and samples would stay unfilled.
                cv::Mat to(1, count, CV_32F, out + begin);
                from.convertTo(to, CV_32F);
            }
        });
    } else {
        // Refused when the header was validated; kept so no other width is ever unpacked.
        fail(fmt::format("Invalid number of bits per scalar {}", header.nbits));
    }
}

// Skipped blocks still have their headers parsed, so values carried from one header to the next
// are in place at the target. When the result is false the reader stands wherever the search
// ended, not at the block asked for.
bool GuppiReader::advance_to_block(std::uint64_t target_file, std::uint64_t block_number,
                                   std::uint64_t first_channel, std::uint64_t channel_count) {
    close_current_file();
    file_index = target_file;
    block_index = 0;
    if (file_index >= filenames.size()) {
        logger->debug("End of file list reached.");
        return true;
    }
    const std::uint64_t wanted = std::max<std::uint64_t>(block_number, 1);
    const auto still_in_target = [&](bool advanced) {
        // advance_block moves on to the next file without complaint when one runs out, so its true
        // result alone does not prove that the block belongs to the target file.
        if (advanced && file_index == target_file) return true;
        logger->error("Failed to advance to block {}", block_number);
        return false;
    };
    // block_index counts the blocks already passed: for block 3 this skips blocks 1 and 2, and the
    // final call loads the third.
    while (block_index + 1 < wanted) {
        if (!still_in_target(advance_block(false, 0, 0))) return false;
    }
    return still_in_target(advance_block(true, first_channel, channel_count));
}

}  // namespace telmora
