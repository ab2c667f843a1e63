#include "server/pipeline/raw/guppi_header.h"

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
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    return value;
}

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

std::uint64_t parse_unsigned(const std::string& key, const std::string& value) {
    const std::int64_t result = parse_integer(key, value);
    if (result < 0) throw GuppiError(fmt::format("Header key {} has negative value '{}'", key, value));
    return static_cast<std::uint64_t>(result);
}

std::int32_t parse_int32(const std::string& key, const std::string& value) {
    const std::int64_t result = parse_integer(key, value);
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max()) {
        throw GuppiError(fmt::format("Header key {} has value '{}' out of range", key, value));
    }
    return static_cast<std::int32_t>(result);
}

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

}  // namespace

GuppiHeader::GuppiHeader() : logger(named_logger_or_silent("GupHead")) {}

bool GuppiHeader::read_header(std::FILE* fp) {
    if (fp == nullptr) {
        logger->error("input file not open!");
        throw GuppiError("Cannot read a block header: input file not open");
    }
    for (std::size_t cards_read = 0;; ++cards_read) {
        const std::size_t got = std::fread(card, 1, kCardSize, fp);
        card[kCardSize] = '\0';
        if (got < kCardSize) {
            if (std::ferror(fp)) {
                logger->error("Failed to read 80 bytes of header");
                throw GuppiError(fmt::format("Failed to read 80 bytes of header: {}", std::strerror(errno)));
            }
            if (got == 0 && cards_read == 0) {
                logger->debug("EOF");
                return false;
            }
            logger->error("Failed to read 80 bytes of header");
            if (got == 0) throw GuppiError("File ends inside a block header (no END card)");
            throw GuppiError(fmt::format("Failed to read 80 bytes of header: the file ends after {} bytes of a card", got));
        }
        logger->trace("Read 80 bytes of header: {}", card);
        if (std::strncmp(card, "END", 3) == 0) {
            logger->trace("Found END");
            if (!validate()) throw GuppiError(validation_problem());
            return true;
        }

        const std::string_view text(card, kCardSize);
        const auto first_equals = text.find('=');
        if (first_equals != std::string_view::npos && text.find('=', first_equals + 1) != std::string_view::npos) {
            logger->warn("Unexpected line format");
            throw GuppiError(fmt::format("Unexpected line format in header card '{}'", trim(text)));
        }
        const std::string key = trim(text.substr(0, first_equals));
        std::string value = first_equals == std::string_view::npos ? std::string() : trim(text.substr(first_equals + 1));
        if (value.size() > 1 && value.front() == '\'' && value.back() == '\'') {
            value = trim(std::string_view(value).substr(1, value.size() - 2));
        }
        logger->trace("key: {}, value: {}", key, value);
        store(key, value);
    }
}

void GuppiHeader::store(const std::string& key, const std::string& value) {
    if (key == "AZ") az = parse_float(key, value);
    else if (key == "BMAJ") bmaj = parse_float(key, value);
    else if (key == "BMIN") bmin = parse_float(key, value);
    else if (key == "NBITS") nbits = parse_int32(key, value);
    else if (key == "BLOCSIZE") blocsize = parse_integer(key, value);
    else if (key == "OBSFREQ") obsfreq = parse_real(key, value);
    else if (key == "CHAN_BW") {
        chan_bw = parse_real(key, value);
        sample_rate = std::abs(chan_bw) * 1e6;
    }
    else if (key == "DEC") dec = parse_float(key, value);
    else if (key == "DIRECTIO") directio = parse_integer(key, value) != 0;
    else if (key == "STT_IMJD") stt_imjd = parse_unsigned(key, value);
    else if (key == "STT_SMJD") stt_smjd = parse_unsigned(key, value);
    else if (key == "OBSNCHAN") obsnchan = parse_unsigned(key, value);
    else if (key == "NPKT") npkt = parse_unsigned(key, value);
    else if (key == "NPOL") {
        // Some recorders count the four cross products of two polarisations.
        const std::int32_t value_read = parse_int32(key, value);
        npol = value_read == 4 ? 2 : value_read;
    }
    else if (key == "OBSERVER") observer = value;
    else if (key == "OBS_MODE") obs_mode = value;
    else if (key == "PKTIDX") pktidx = parse_unsigned(key, value);
    else if (key == "PKTFMT") pktfmt = value;
    else if (key == "PKTSIZE") pktsize = parse_unsigned(key, value);
    else if (key == "PROJID") projid = value;
    else if (key == "RA") ra = parse_float(key, value);
    else if (key == "TBIN") tbin = parse_real(key, value);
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
    return static_cast<std::uint64_t>(npol) * static_cast<std::uint64_t>(nbits) * 2 / 8;
}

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
    if (bytes % obsnchan != 0 || (bytes / obsnchan) % bytes_per_time_sample() != 0) {
        return fmt::format("Block size {} is not a whole number of {}-byte samples in each of {} channels", blocsize,
                           bytes_per_time_sample(), obsnchan);
    }
    return {};
}

bool GuppiHeader::validate() {
    const std::string problem = validation_problem();
    if (!problem.empty()) {
        logger->error(problem);
        return false;
    }
    logger->trace("Valid header");
    ntime = static_cast<std::uint64_t>(blocsize) * 8 /
            (static_cast<std::uint64_t>(npol) * static_cast<std::uint64_t>(nbits) * 2 * obsnchan);
    return true;
}

}  // namespace telmora
