#include "common/platform.h"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct Case {
    const char* name;
    std::size_t offset;  // start inside the buffer, in bytes
    std::size_t bytes;
};

// Ranges that start and end off page boundaries, cover less than a page, or nothing at all:
// populating never changes what the buffer holds, inside the range or next to it.
const Case kCases[] = {
    {"whole buffer", 0, 1 << 20},
    {"unaligned middle", 123, (1 << 20) - 4567},
    {"less than a page", 4000, 300},
    {"empty", 777, 0},
};

TEST(PopulateForWritingTest, KeepsTheBufferContents) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> buffer(1 << 20);
        std::iota(buffer.begin(), buffer.end(), std::uint8_t{1});
        const auto expected = buffer;
        platform::populate_for_writing(buffer.data() + c.offset, c.bytes);
        EXPECT_EQ(buffer, expected);
    }
}

}  // namespace
}  // namespace telmora
