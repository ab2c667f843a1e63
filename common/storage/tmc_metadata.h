#pragma once
// The collection record: what a collection was made from, how it was processed, what it
// covers, its identity and its key. Always held by shared pointer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "common/storage/attribute_value.h"
#include "common/storage/hex.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace telmora {

// Where a collection is served from; values outside 0..3 read as UNKNOWN.
enum class Provider : std::int32_t { UNKNOWN = -1, MOCK = 0, LOCAL = 1, AWS = 2, HTTP = 3 };

std::string provider_to_string(Provider provider);
// Exact, case-sensitive; any other text gives UNKNOWN.
Provider provider_from_string(std::string_view text);

struct Range {
    double min = 0.0;
    double max = 0.0;
};

struct Bounds {
    Range time;   // seconds since the Unix epoch, UTC
    Range freq;   // Hz
    Range power;  // dB
};

struct TileSize {
    std::int32_t width = 0;   // pixels along frequency
    std::int32_t height = 0;  // pixels along time
};

struct IQFile {
    IQFile() = default;
    IQFile(std::string filename_, std::string md5Sum_) : filename(std::move(filename_)), md5Sum(std::move(md5Sum_)) {}

    std::string filename;  // raw file name without directories
    std::string md5Sum;    // 32 lower-case hex digits
};

struct DescriptionImage {
    Provider provider = Provider::MOCK;
    std::string bucket;
    std::string key;
};

// Receiver set-up of one raw recording.
struct FrontEndSetting {
    Range timeSec;
    Range freqHz;
    std::vector<Range> channelsHz;  // one band per channel, in channel order
};

// The collection id: MD5 over the raw files' digests and the processing parameters, so
// the same recordings processed the same way always land in the same collection.
std::string compute_basename(const std::vector<IQFile>& iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                             std::uint64_t limitNumFFTs, std::uint64_t nfft, std::uint64_t overlap,
                             const TileSize& tileSize);

// A new random uuid as 36 lower-case characters (8-4-4-4-12).
std::string generate_uuid();

// Smallest power of two strictly greater than floor(span / unit).
std::uint64_t pow2_above(double unit, double span);

inline constexpr const char* kCollectionFormatVersion = "2.1.1";

class TMCMetadata {
public:
    TMCMetadata(std::vector<IQFile> iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                std::uint64_t limitNumFFTs, std::uint64_t nfft, std::uint64_t overlap, TileSize tileSize,
                double gridHz, double gridSec);
    // A record whose id was given elsewhere (a cloud item names its own basename).
    TMCMetadata(std::string basename, std::vector<IQFile> iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                std::uint64_t limitNumFFTs, std::uint64_t nfft, std::uint64_t overlap, TileSize tileSize,
                double gridHz, double gridSec);

    // Width in Hz of one level-0 pixel.
    double hz_per_pixel() const { return gridHz / static_cast<double>(tileSize.width); }

    // Fills the date, time and bandwidth texts from `bounds`.
    void compute_derived_texts();

    // Collection-details buffer (defined with the collection-details file): finishes the
    // builder with this record; the same record always gives the same bytes.
    void to_flatbuffer(flatbuffers::FlatBufferBuilder& builder) const;
    // Null (with a warning) when the bytes do not verify.
    static std::shared_ptr<TMCMetadata> from_flatbuffer(std::span<const std::uint8_t> bytes,
                                                        std::shared_ptr<spdlog::logger> logger);

    // The record as a cloud database item (defined with the collection item): adds one
    // attribute per stored member to `item`, leaving attributes already there unchanged.
    // A non-finite number raises std::domain_error and leaves `item` untouched.
    void to_item(AttributeMap& item) const;

    Provider provider = Provider::MOCK;
    const std::string basename;
    std::string description;
    DescriptionImage descriptionImage;
    std::vector<IQFile> iqFiles;
    bool enableIQ;
    bool swapIQ;
    bool invChanOrder;
    std::uint64_t limitNumFFTs;  // 0: no limit
    std::uint64_t nfft;
    std::uint64_t overlap;
    std::int64_t timestamp = 0;
    Bounds bounds;
    std::string dateText;
    std::string timeText;
    std::string dateTimeText;
    std::string bandwidthText;
    std::int64_t maxTimeZoom = 0;
    std::vector<FrontEndSetting> frontEndSettings;
    std::int64_t maxFreqZoom = 0;
    TileSize tileSize;
    double gridHz;
    double gridSec;
    Range uiFreqSpanHz;
    Range uiTimeSpanSec;
    std::string status;
    std::string tmmHash;
    std::string iqmHash;
    std::string version;
    std::string uuid;
    // Secret: never logged, printed or put into an error text.
    Bytes32 encryption_key{};
    Bytes16 encryption_iv{};
};

// A record wrapped for listings.
struct TelCollection {
    explicit TelCollection(std::shared_ptr<TMCMetadata> record)
        : uuid(record ? record->uuid : std::string()), version(2), metadata(std::move(record)) {}
    // From a cloud collection item ("uuid", "version", "metadata"); throws on a malformed
    // item (defined with the item reader).
    explicit TelCollection(const AttributeMap& item);

    // The collection id every backend keys its maps with.
    std::string get_basename() const { return metadata ? metadata->basename : std::string(); }
    // "{uuid}({version}) - {basename}: {fmin}-{fmax} MHz @ {local ctime} for {hh:mm:ss.sss}"
    std::string to_string() const;

    std::string uuid;
    std::int32_t version;
    std::shared_ptr<TMCMetadata> metadata;
};

}  // namespace telmora
