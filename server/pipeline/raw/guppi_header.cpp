/*
 * Reads one block header from an open file as fixed-size text cards up to the END card, and turns
 * them into checked fields. Each card is tested for printable text, split at its equals sign and
 * passed to store(), which parses and range-checks single values. The END card triggers
 * validate(), which checks the fields against each other and derives ntime. A file that ends
 * before the first card gives false, while other failures throw GuppiError. Reading does not reset
 * fields first, so a key without a card leaves its field as it was.
 */
#include "server/pipeline/raw/guppi_header.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"

namespace telmora {

namespace {

// Keys that raw files carry but this system does not use.
constexpr std::string_view kIgnoredKeys =
    "BACKEND|FD_POLN|TRK_MODE|DACPULSE|DACSTATE|BANKNAME|TFOLD|DS_FREQ|DS_TIME|FFTLEN|NBIN|SCALE0|SCALE1|"
    "SCALE2|SCALE3|DATAHOST|POL_TYPE|BANKNUM|ONLY_I|CAL_DCYC|ACC_LEN|CAL_MODE|OVERLAP|CAL_FREQ|DATADIR|"
    "PFB_OVER|PARFILE|OBSBW|BINDHOST|BASE_BW|CHAN_DM|BANDNUM|PKTSTOP|SCANNUM|NETSTAT|DISKSTAT|DROPAVG|"
    "DROPTOT|DROPBLK|STTVALID|NETBUFST|STT_OFFS|NDROP|DATAPORT|OFFSET0|OFFSET1|OFFSET2|OFFSET3|DAQPULSE|"
    "DAQSTATE|DAQCTRL|LST|DEC_STR|RA_STR|FRONTEND|NRCVR|";

constexpr const char* kBlank = " \t\n\r\f\v";

// Physical ranges of the header numbers. Values outside them are damage, not
// recordings, and would overflow the time arithmetic or the tile grid downstream.
constexpr double kMaxObsFreqMHz = 1e6;  // 1 THz
constexpr double kMinChanBwMHz = 1e-6;  // 1 Hz channels
constexpr double kMaxChanBwMHz = 1e4;   // 10 GHz channels
constexpr double kMinTbinSeconds = 1e-12;
constexpr double kMaxTbinSeconds = 1.0;
constexpr std::uint64_t kMaxMjdDay = 2973483;  // 9999-12-31
constexpr std::uint64_t kSecondsPerDay = 86400;  // a leap second makes 86400 a valid second of the day
constexpr std::uint64_t kMaxPktidx = std::uint64_t{1} << 53;  // exact in double precision
constexpr std::uint64_t kMaxPktsize = std::uint64_t{1} << 32;
// A block may start this long after its scan's start (about three years).
constexpr double kMaxPacketOffsetSeconds = 1e8;

// Text of nothing but blanks gives an empty string. Otherwise both end positions are included: in
// "  AB " they are 2 and 3, so 2 characters are kept.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlank);
    return std::string(text.substr(first, last - first + 1));
}

// The number at the start of a value: leading blanks skipped, parsing stops at the
// first character that does not belong to it.
std::string_view number_text(std::string_view value) {
    const auto first = value.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    value.remove_prefix(first);
    // std::from_chars accepts a leading minus but no plus, so "+12" would otherwise be refused.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    return value;
}

// Text after the digits is ignored, so "12 abc" gives 12 and "8.5" gives 8. An empty value fails
// as not an integer.
std::int64_t parse_integer(const std::string& key, const std::string& value) {
    const auto text = number_text(value);
    std::int64_t result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error == std::errc::result_out_of_range) {
        throw GuppiError(fmt::format("Header key {} has value '{}' out of range", key, value));
    }
    if (error != std::errc() || end == text.data()) {
        throw GuppiError(fmt::format("Header key {} has value '{}' that is not an integer", key, value));
    }
    return result;
}

// Parsing as signed first lets a negative value get its own message. It also limits the result to
// 2^63 - 1, above which the value counts as out of range.
std::uint64_t parse_unsigned(const std::string& key, const std::string& value) {
    const std::int64_t result = parse_integer(key, value);
    if (result < 0) throw GuppiError(fmt::format("Header key {} has negative value '{}'", key, value));
    return static_cast<std::uint64_t>(result);
}

std::int32_t parse_int32(const std::string& key, const std::string& value) {
    const std::int64_t result = parse_integer(key, value);
    // Tested before the cast, which would otherwise wrap: 4294967304 would turn into a believable
    // 8.
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max()) {
        throw GuppiError(fmt::format("Header key {} has value '{}' out of range", key, value));
    }
    return static_cast<std::int32_t>(result);
}

// std::from_chars also accepts "inf" and "nan" without an error, so a caller that needs a finite
// number has to check the result.
double parse_real(const std::string& key, const std::string& value) {
    const auto text = number_text(value);
    double result = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error == std::errc::result_out_of_range) {
        throw GuppiError(fmt::format("Header key {} has value '{}' out of range", key, value));
    }
    if (error != std::errc() || end == text.data()) {
        throw GuppiError(fmt::format("Header key {} has value '{}' that is not a number", key, value));
    }
    return result;
}

float parse_float(const std::string& key, const std::string& value) {
    return static_cast<float>(parse_real(key, value));
}

// A real whose magnitude must lie in [min, max]; `what` begins the message the way the
// header validation words the same problem.
double parse_real_in(const std::string& key, const std::string& value, double min, double max, const char* what,
                     const char* unit) {
    const double result = parse_real(key, value);
    // Written as a negated condition so that NaN, for which both comparisons are false, is refused
    // as well. The sign survives: a CHAN_BW of -0.5 is returned as -0.5. A negative TBIN also
    // passes here and is refused later by validation_problem().
    if (!(std::abs(result) >= min && std::abs(result) <= max)) {
        throw GuppiError(fmt::format("{} {}: header key {} must lie between {} and {} {}", what, result, key, min, max,
                                     unit));
    }
    return result;
}

std::uint64_t parse_unsigned_up_to(const std::string& key, const std::string& value, std::uint64_t max,
                                   const char* meaning) {
    const std::uint64_t result = parse_unsigned(key, value);
    if (result > max) {
        throw GuppiError(fmt::format("Header key {} has value {} outside 0 to {} ({})", key, result, max, meaning));
    }
    return result;
}

std::string hex_byte(unsigned char byte) { return fmt::format("0x{:02x}", static_cast<unsigned>(byte)); }

}  // namespace

GuppiHeader::GuppiHeader() : logger(named_logger_or_silent("GupHead")) {}

// The range runs from the space to the tilde, so tabs, line ends and bytes from 0x80 up fail.
// Sample data read by mistake as a header is likely to be caught by this.
bool GuppiHeader::is_printable_card(std::string_view card_text) {
    return std::all_of(card_text.begin(), card_text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7e;
    });
}

// Without an equals sign find() gives npos and the whole card becomes the key, as with the END
// card.
std::string GuppiHeader::card_key(std::string_view card_text) {
    return trim(card_text.substr(0, card_text.find('=')));
}

bool GuppiHeader::read_header(std::FILE* fp) {
    if (fp == nullptr) {
        logger->error("input file not open!");
        throw GuppiError("Cannot read a block header: input file not open");
    }
    // Taken once: the byte positions in the messages are computed from it and the number of cards
    // read. It fails on a stream that has no position, such as a pipe.
    const off_t header_start = ftello(fp);
    if (header_start < 0) {
        throw GuppiError(fmt::format("Cannot tell the position of a block header: {}", std::strerror(errno)));
    }
    for (std::size_t cards_read = 0;; ++cards_read) {
        const std::uint64_t card_start = static_cast<std::uint64_t>(header_start) + cards_read * kCardSize;
        // Tested before the next read, so the END card must be among the first kMaxCards cards.
        // The limit keeps a file without an END card from being searched to its end.
        if (cards_read == kMaxCards) {
            throw GuppiError(fmt::format("Header starting at byte {} has no END card within {} cards (at byte {}): "
                                         "a header ends with an END card before its data",
                                         header_start, kMaxCards, card_start));
        }
        const std::size_t got = std::fread(card, 1, kCardSize, fp);
        // fread adds no terminator, and the trace message below prints the buffer as a C string.
        card[kCardSize] = '\0';
        if (got < kCardSize) {
            // A short read means either an error or the end of the file, so the error is ruled out
            // before the count is interpreted.
            if (std::ferror(fp)) {
                logger->error("Failed to read 80 bytes of header");
                throw GuppiError(fmt::format("Failed to read 80 bytes of header at byte {}: {}", card_start,
                                             std::strerror(errno)));
            }
            // Only an end exactly where a header would start is a normal end of the blocks. After
            // one or more cards the same empty read means a cut-off header and throws.
            if (got == 0 && cards_read == 0) {
                logger->debug("EOF");
                return false;
            }
            logger->error("Failed to read 80 bytes of header");
            if (got == 0) {
                throw GuppiError(
                    fmt::format("File ends inside a block header at byte {} (no END card)", card_start));
            }
            throw GuppiError(fmt::format(
                "Failed to read 80 bytes of header at byte {}: the file ends after {} bytes of a card", card_start,
                got));
        }
        const std::string_view text(card, kCardSize);
        if (!is_printable_card(text)) {
            // This condition must stay the exact opposite of the one in is_printable_card(). Then
            // a byte is certain to be found, and reading *bad below cannot go past the end.
            const auto bad = std::find_if(text.begin(), text.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 || byte > 0x7e;
            });
            const auto at = static_cast<std::uint64_t>(bad - text.begin());
            throw GuppiError(fmt::format("Header card at byte {} is not printable ASCII (byte {} at byte {}): a header "
                                         "is text cards ending with an END card before its data",
                                         card_start, hex_byte(static_cast<unsigned char>(*bad)), card_start + at));
        }
        logger->trace("Read 80 bytes of header: {}", card);
        if (cards_read == 0) first_key = card_key(text);
        // Comparing three characters accepts the card with its padding, and equally a key that
        // merely begins with END. On success the file is left right behind this card.
        if (std::strncmp(card, "END", 3) == 0) {
            logger->trace("Found END");
            // validate() logs the problem but returns only a bool, so the text is built a second
            // time for the exception. Nothing changes in between, so both are the same.
            if (!validate()) throw GuppiError(validation_problem());
            return true;
        }

        // A second equals sign is refused even inside a quoted value. A card with none is passed
        // on with an empty value, which the numeric keys then reject.
        const auto first_equals = text.find('=');
        if (first_equals != std::string_view::npos && text.find('=', first_equals + 1) != std::string_view::npos) {
            logger->warn("Unexpected line format");
            throw GuppiError(fmt::format("Unexpected line format in header card at byte {} '{}'", card_start,
                                         trim(text)));
        }
        const std::string key = trim(text.substr(0, first_equals));
        std::string value = first_equals == std::string_view::npos ? std::string() : trim(text.substr(first_equals + 1));
        // The length test keeps a single quote character from counting as both the opening and the
        // closing one. Padding inside the quotes goes too: 'ABC   ' becomes ABC.
        if (value.size() > 1 && value.front() == '\'' && value.back() == '\'') {
            value = trim(std::string_view(value).substr(1, value.size() - 2));
        }
        logger->trace("key: {}, value: {}", key, value);
        try {
            // store() does not know where its card lies, so the byte position is added to its
            // message here.
            store(key, value);
        } catch (const GuppiError& e) {
            throw GuppiError(fmt::format("{} (card at byte {})", e.what(), card_start));
        }
    }
}

// The ignored list is searched as plain text, so that test must come after the keys used here:
// DEC, RA and SCAN would be found inside DEC_STR, RA_STR and SCANNUM and be dropped. A key found
// nowhere only causes a warning. When a key occurs twice in a header, the later card wins.
void GuppiHeader::store(const std::string& key, const std::string& value) {
    if (key == "AZ") az = parse_float(key, value);
    else if (key == "BMAJ") bmaj = parse_float(key, value);
    else if (key == "BMIN") bmin = parse_float(key, value);
    else if (key == "NBITS") nbits = parse_int32(key, value);
    else if (key == "BLOCSIZE") blocsize = parse_integer(key, value);
    else if (key == "OBSFREQ") {
        obsfreq = parse_real(key, value);
        // Unlike the bandwidth, the frequency is tested with its sign, so -1400 is refused. NaN
        // fails the comparison too.
        if (!(obsfreq > 0.0 && obsfreq <= kMaxObsFreqMHz)) {
            throw GuppiError(fmt::format(
                "Invalid center frequency {}: header key OBSFREQ must lie above 0 and at most {} MHz", obsfreq,
                kMaxObsFreqMHz));
        }
    }
    else if (key == "CHAN_BW") {
        chan_bw = parse_real_in(key, value, kMinChanBwMHz, kMaxChanBwMHz, "Invalid channel bandwidth",
                                "MHz in magnitude");
        // The sample rate has no key of its own here and follows from the bandwidth in MHz: -0.5
        // gives 500000 per second.
        sample_rate = std::abs(chan_bw) * 1e6;
    }
    else if (key == "DEC") dec = parse_float(key, value);
    else if (key == "DIRECTIO") directio = parse_integer(key, value) != 0;
    else if (key == "STT_IMJD")
        stt_imjd = parse_unsigned_up_to(key, value, kMaxMjdDay, "an MJD day up to the year 9999");
    else if (key == "STT_SMJD") stt_smjd = parse_unsigned_up_to(key, value, kSecondsPerDay, "seconds of a day");
    else if (key == "OBSNCHAN") obsnchan = parse_unsigned(key, value);
    else if (key == "NPKT") npkt = parse_unsigned(key, value);
    else if (key == "NPOL") {
        // Some recorders count the four cross products of two polarisations.
        const std::int32_t value_read = parse_int32(key, value);
        npol = value_read == 4 ? 2 : value_read;
    }
    else if (key == "OBSERVER") observer = value;
    else if (key == "OBS_MODE") obs_mode = value;
    else if (key == "PKTIDX")
        pktidx = parse_unsigned_up_to(key, value, kMaxPktidx, "a packet index exact in the time arithmetic");
    else if (key == "PKTFMT") pktfmt = value;
    else if (key == "PKTSIZE") pktsize = parse_unsigned_up_to(key, value, kMaxPktsize, "bytes of one packet");
    else if (key == "PROJID") projid = value;
    else if (key == "RA") ra = parse_float(key, value);
    else if (key == "TBIN")
        tbin = parse_real_in(key, value, kMinTbinSeconds, kMaxTbinSeconds, "Invalid time bin", "seconds");
    else if (key == "SCANLEN") scanlen = parse_unsigned(key, value);
    else if (key == "SCAN") scan = parse_unsigned(key, value);
    else if (key == "SCANREM") scanrem = parse_unsigned(key, value);
    else if (key == "SRC_NAME") src_name = value;
    else if (key == "TELESCOP") telescop = value;
    else if (key == "ZA") za = parse_float(key, value);
    else if (kIgnoredKeys.find(key) != std::string_view::npos) logger->trace("Ignoring key {}", key);
    else logger->warn("Unknown key {}", key);
}

std::uint64_t GuppiHeader::bytes_per_time_sample() const {
    // The factor 2 counts the two components of a complex sample. Two polarisations take 4 bytes
    // at 8 bits and 1 byte at 2 bits. The result is used as a divisor, so npol and nbits must have
    // been checked first: 1 bit with one polarisation would give 0.
    return static_cast<std::uint64_t>(npol) * static_cast<std::uint64_t>(nbits) * 2 / 8;
}

double GuppiHeader::packet_offset_seconds() const {
    // The packet index counts pktsize-byte packets of all channels; one time sample of
    // one channel takes nbits * npol * 2 / 8 bytes. The product is taken in double
    // precision, where it cannot wrap around.
    const double bytes_per_sample = static_cast<double>(nbits * npol * 2) / 8.0;
    // With PKTSIZE 8192, PKTIDX 1000, 4-byte samples, 64 channels and a TBIN of 2e-6 s, 8192000
    // bytes are 2048000 samples, or 32000 per channel, which gives 0.064 s.
    return static_cast<double>(pktsize) * static_cast<double>(pktidx) / bytes_per_sample /
           static_cast<double>(obsnchan) * tbin;
}

// Gives the first problem found, or an empty string for a valid header. The order matters:
// obsnchan, npol and nbits are tested before the block size and packet offset are divided by them.
// Values that store() has already checked are tested again because a key may have had no card.
std::string GuppiHeader::validation_problem() const {
    if (!(obsfreq > 0.0) || !std::isfinite(obsfreq)) return fmt::format("Invalid center frequency {}", obsfreq);
    if (chan_bw == 0.0 || !std::isfinite(chan_bw)) return fmt::format("Invalid channel bandwidth {}", chan_bw);
    if (obsnchan == 0) return fmt::format("Invalid number of channels {}", obsnchan);
    // Both polarisations are required: the spectra sum their power.
    if (npol != 2) return fmt::format("Invalid number of polarizations {}", npol);
    if (nbits == 4) return "4-bit samples not supported";
    if (nbits != 2 && nbits != 8) return fmt::format("Invalid number of bits per sample {}", nbits);
    if (!(tbin > 0.0) || !std::isfinite(tbin)) return fmt::format("Invalid time bin {}", tbin);
    if (!(sample_rate > 0.0)) return fmt::format("Invalid sample rate {}", sample_rate);
    if (blocsize <= 0) return fmt::format("Invalid block size {}", blocsize);
    // Every channel section must hold whole time samples, or the data would be cut mid-sample.
    const auto bytes = static_cast<std::uint64_t>(blocsize);
    // With 64 channels of 4-byte samples, 262144 bytes give 4096 per channel and pass. 262208
    // bytes also divide by 64, but the 4097 bytes per channel are no whole number of samples.
    if (bytes % obsnchan != 0 || (bytes / obsnchan) % bytes_per_time_sample() != 0) {
        return fmt::format("Block size {} is not a whole number of {}-byte samples in each of {} channels", blocsize,
                           bytes_per_time_sample(), obsnchan);
    }
    // PKTIDX and PKTSIZE can each be within their limits and still multiply to 2^85 bytes, so the
    // resulting time needs a limit of its own.
    if (const double offset = packet_offset_seconds(); !(offset <= kMaxPacketOffsetSeconds)) {
        return fmt::format("PKTIDX {} of PKTSIZE {} puts the block {} s after the scan start, more than {} s", pktidx,
                           pktsize, offset, kMaxPacketOffsetSeconds);
    }
    return {};
}

// ntime is set only for a valid header, since the divisions rely on the checks. 262144 bytes in 64
// channels of 4-byte samples give 1024, and a valid header has at least 1.
bool GuppiHeader::validate() {
    const std::string problem = validation_problem();
    if (!problem.empty()) {
        logger->error(problem);
        return false;
    }
    logger->trace("Valid header");
    // Exact: validation proved every channel section whole samples.
    ntime = static_cast<std::uint64_t>(blocsize) / obsnchan / bytes_per_time_sample();
    return true;
}

}  // namespace telmora
