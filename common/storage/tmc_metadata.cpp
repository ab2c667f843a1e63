/*
 * Builds the in-memory collection record and the values derived from it. The id is an MD5 digest
 * over the files' digests and the processing parameters; one constructor computes it and hands it
 * to the other, which takes an id as given. The display texts are not filled on construction: they
 * follow from the bounds and need a separate call once those are set. Beside these stand the
 * conversions of provider names, random uuids and a power-of-two helper.
 */
#include "common/storage/tmc_metadata.h"

#include <uuid/uuid.h>

#include <bit>
#include <cmath>
#include <stdexcept>

#include "common/storage/hashing.h"
#include "common/text_format.h"

namespace telmora {

namespace {

// Appends the low byte first whatever the host's byte order, so a digest over these bytes is the
// same on every machine. An int32 of 1024 becomes 00 04 00 00.
template <typename Int>
void append_le(std::vector<std::uint8_t>& bytes, Int value) {
    using Unsigned = std::make_unsigned_t<Int>;
    const auto bits = static_cast<Unsigned>(value);
    for (std::size_t i = 0; i < sizeof(Int); ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

std::string provider_to_string(Provider provider) {
    switch (provider) {
        case Provider::MOCK: return "MOCK";
        case Provider::LOCAL: return "LOCAL";
        case Provider::AWS: return "AWS";
        case Provider::HTTP: return "HTTP";
        default: return "UNKNOWN";
    }
}

// Reverses provider_to_string: each name it gives, "UNKNOWN" included, maps back to the same
// provider.
Provider provider_from_string(std::string_view text) {
    if (text == "MOCK") return Provider::MOCK;
    if (text == "LOCAL") return Provider::LOCAL;
    if (text == "AWS") return Provider::AWS;
    if (text == "HTTP") return Provider::HTTP;
    return Provider::UNKNOWN;
}

std::string compute_basename(const std::vector<IQFile>& iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                             std::uint64_t limitNumFFTs, std::uint64_t nfft, std::uint64_t overlap,
                             const TileSize& tileSize) {
    std::vector<std::uint8_t> bytes;
    // File names stay out of the digest, so a renamed recording keeps its collection id, while
    // listing the same files in another order changes it.
    for (const auto& file : iqFiles) bytes.insert(bytes.end(), file.md5Sum.begin(), file.md5Sum.end());
    // The order and width of these fields are part of the id: changing either gives existing
    // collections new ids. With two files of 32 digits each, the input is 64 + 35 = 99 bytes.
    append_le(bytes, nfft);
    append_le(bytes, overlap);
    append_le(bytes, tileSize.height);
    append_le(bytes, tileSize.width);
    bytes.push_back(enableIQ ? 1 : 0);
    bytes.push_back(swapIQ ? 1 : 0);
    bytes.push_back(invChanOrder ? 1 : 0);
    append_le(bytes, limitNumFFTs);
    Bytes16 digest{};
    if (!md5_hash(bytes.data(), bytes.size(), digest)) throw std::runtime_error("MD5 digest of the collection parameters failed");
    return bytes16_to_hex(digest);
}

std::string generate_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the terminating zero that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text);
}

std::uint64_t pow2_above(double unit, double span) {
    const double quotient = std::floor(span / unit);
    // Callers never pass these; keep the conversion defined anyway.
    if (!(quotient >= 0.0)) return 1;
    // From 2^63 on, bit_width would be 64 and the shift below undefined, so the result stays at
    // the largest power of two that 64 bits hold.
    if (quotient >= 9223372036854775808.0) return std::uint64_t{1} << 63;
    const auto q = static_cast<std::uint64_t>(quotient);
    // A unit of 10 and a span of 45 give q = 4, whose bit width is 3, so the result is 8. A q of 0
    // gives 1, and an exact power of two moves up to the next one.
    return std::uint64_t{1} << std::bit_width(q);
}

TMCMetadata::TMCMetadata(std::vector<IQFile> iqFiles_, bool enableIQ_, bool swapIQ_, bool invChanOrder_,
                         std::uint64_t limitNumFFTs_, std::uint64_t nfft_, std::uint64_t overlap_,
                         TileSize tileSize_, double gridHz_, double gridSec_)
    // iqFiles_ is copied, not moved: the order in which arguments are evaluated is
    // unspecified, and the basename must see the files.
    : TMCMetadata(compute_basename(iqFiles_, enableIQ_, swapIQ_, invChanOrder_, limitNumFFTs_, nfft_, overlap_,
                                   tileSize_),
                  iqFiles_, enableIQ_, swapIQ_, invChanOrder_, limitNumFFTs_, nfft_, overlap_, tileSize_,
                  gridHz_, gridSec_) {}

// The id is const, so it is fixed here: changing iqFiles or a parameter on the record later does
// not update it.
TMCMetadata::TMCMetadata(std::string basename_, std::vector<IQFile> iqFiles_, bool enableIQ_, bool swapIQ_,
                         bool invChanOrder_, std::uint64_t limitNumFFTs_, std::uint64_t nfft_, std::uint64_t overlap_,
                         TileSize tileSize_, double gridHz_, double gridSec_)
    : basename(std::move(basename_)),
      iqFiles(std::move(iqFiles_)),
      enableIQ(enableIQ_),
      swapIQ(swapIQ_),
      invChanOrder(invChanOrder_),
      limitNumFFTs(limitNumFFTs_),
      nfft(nfft_),
      overlap(overlap_),
      tileSize(tileSize_),
      gridHz(gridHz_),
      gridSec(gridSec_) {}

// Call this again after changing the bounds, or the texts keep describing the old ones. The three
// time texts come from the start of the time range, the bandwidth from the width of the frequency
// range.
void TMCMetadata::compute_derived_texts() {
    dateText = format_date(bounds.time.min);
    timeText = format_time(bounds.time.min);
    dateTimeText = format_utc_datetime(bounds.time.min);
    bandwidthText = format_frequency(bounds.freq.max - bounds.freq.min);
}

}  // namespace telmora
