/*
 * Writes a small data file, describes a byte range of it in a record and checks that
 * StoredTileReader returns exactly those bytes or refuses the range. The record also carries the
 * BLAKE3 digest of the expected bytes.
 */
#include "server/pipeline/pyramid/stored_tile_reader.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

constexpr const char* kData = "0123456789abcdef";  // data file 0: 16 bytes

struct ReadCase {
    const char* name;
    std::uint64_t start;
    std::uint64_t size;
    const char* bytes;  // the tile read, or nullptr when the record is refused
};

class StoredTileRead : public ::testing::TestWithParam<ReadCase> {
protected:
    test::TempDir dir;
};

// A record's byte range is held against its data file before a buffer is sized from it.
TEST_P(StoredTileRead, ReadsRangesInsideTheFileOnly) {
    const auto& c = GetParam();
    const std::string path = (dir / "tiles-0.tms").string();
    test::write_file_text(path, kData);
    const std::string expected = c.bytes != nullptr ? c.bytes : "";
    Bytes32 digest{};
    blake3_hash(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size(), digest);
    const TelMetadatum record(0, 0, 0, 0, c.start, c.size, 0, digest);

    // The lookup ignores the file number and holds path by reference, so path must outlive the
    // reader.
    StoredTileReader reader([&](std::int64_t) { return path; });
    std::vector<std::uint8_t> bytes;
    if (c.bytes != nullptr) {
        reader.read(record, bytes);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
        return;
    }
    // Only std::runtime_error counts as a refusal: a std::length_error or std::bad_alloc from an
    // oversized buffer would escape and fail the test.
    try {
        reader.read(record, bytes);
        FAIL() << "read " << bytes.size() << " bytes";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("lie outside data file " + path + " of 16 bytes"), std::string::npos)
            << e.what();
    }
    // For HugeSize, resizing before the range check would leave a large capacity behind even
    // though the read threw.
    EXPECT_LT(bytes.capacity(), 16u) << "a buffer was sized from the record";
}

// A range may end exactly at the file's end: 12 + 4 = 16 passes, 12 + 5 = 17 does not. In the last
// case start + size wraps round to 1 in 64 bits, so comparing that sum with 16 would wrongly
// accept it.
INSTANTIATE_TEST_SUITE_P(Cases, StoredTileRead,
                         ::testing::Values(ReadCase{"Inside", 2, 4, "2345"}, ReadCase{"UpToTheEnd", 12, 4, "cdef"},
                                           ReadCase{"HugeSize", 0, kMaxTileBytes, nullptr},
                                           ReadCase{"OverTheEnd", 12, 5, nullptr},
                                           ReadCase{"StartPastTheEnd", 17, 1, nullptr},
                                           ReadCase{"StartNearTheTopOfTheRange", UINT64_MAX - 2, 4, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
