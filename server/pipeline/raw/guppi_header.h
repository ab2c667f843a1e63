#pragma once
// Header of one block of a GUPPI raw file: 80-byte ASCII cards "KEY = value" up
// to a card beginning "END". Keys this system uses are parsed into members; a key
// missing from a later block's header keeps the value of the earlier block.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace telmora {

// A raw file that cannot be read as GUPPI data: missing, truncated, a malformed or
// invalid header, an unsupported sample format. Distinct from the end of the data.
class GuppiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GuppiHeader {
    static constexpr std::size_t kCardSize = 80;
    // A header is text: a few hundred cards at most. Beyond this the reader would be
    // taking sample data for cards.
    static constexpr std::size_t kMaxCards = 512;

    float az = 0.0f;
    float bmaj = 0.0f;
    float bmin = 0.0f;
    std::int32_t nbits = 0;
    std::int64_t blocsize = 0;
    double obsfreq = 0.0;  // centre of the recorded band, MHz
    double chan_bw = 0.0;  // MHz, negative when frequency falls with channel number
    float dec = 0.0f;
    bool directio = false;
    std::uint64_t stt_imjd = 0;  // integer MJD of the start
    std::uint64_t stt_smjd = 0;  // seconds of that day
    std::uint64_t obsnchan = 0;
    std::uint64_t npkt = 0;
    std::int32_t npol = 0;  // 4 (the cross-product count) is stored as 2
    std::string observer;
    std::string obs_mode;
    std::uint64_t pktidx = 0;
    std::string pktfmt;
    std::uint64_t pktsize = 0;
    std::string projid;
    float ra = 0.0f;
    double tbin = 0.0;  // sample period, seconds
    std::uint64_t scanlen = 0;
    std::uint64_t scan = 0;
    std::uint64_t scanrem = 0;
    std::string src_name;
    std::string telescop;
    float za = 0.0f;

    double sample_rate = 0.0;  // |chan_bw| in Hz
    std::uint64_t ntime = 0;   // complex samples per channel and polarisation in one block

    // Key of the first card of the header last read: the next block's header starts with it.
    std::string first_key;

    std::shared_ptr<spdlog::logger> logger;
    char card[kCardSize + 1] = {};

    GuppiHeader();

    // Reads cards from the current position of fp through the END card and validates them.
    // Returns true for a valid header and false when the file ends before the first card.
    // Throws GuppiError (naming the byte offset) for a short card, a card that is not
    // printable ASCII, more than kMaxCards cards or a file ending before END, a malformed
    // card, a value that is not a number where one is expected or outside its physical
    // range, or a header failing validation.
    bool read_header(std::FILE* fp);

    // Whether an 80-byte card is printable ASCII, as every header card is.
    static bool is_printable_card(std::string_view card_text);
    // The key of a card: the text before its first "=", trimmed.
    static std::string card_key(std::string_view card_text);

    // Checks the values in the order below, logs the first problem at error level and
    // returns false; on success sets ntime.
    bool validate();
    // The first validation problem as text, empty when the header is valid.
    std::string validation_problem() const;

    // Bytes of one time sample of one channel (all polarisations, real and imaginary).
    std::uint64_t bytes_per_time_sample() const;
    // Seconds from the scan start to the block's first sample, from PKTIDX and PKTSIZE.
    double packet_offset_seconds() const;

private:
    void store(const std::string& key, const std::string& value);
};

}  // namespace telmora
