#pragma once

#include <cstdint>
#include <string>

namespace telmora {

// Where the raw reader stood after a block: what a checkpoint stores to resume from.
struct ReaderPosition {
    std::string fileName;
    std::uint64_t filePosition = 0;
    std::uint64_t fileIndex = 0;
    std::uint64_t blockIndex = 0;
};

}  // namespace telmora
