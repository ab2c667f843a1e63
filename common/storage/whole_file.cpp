#include "common/storage/whole_file.h"

#include <cstdio>
#include <memory>

namespace telmora {

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path, spdlog::logger& logger) {
    UniqueFile file;
    try {
        file = open_regular_file(path);
    } catch (const NotARegularFile& e) {
        // A folder at the name is one more file these readers cannot use; anything else is
        // refused for the caller to report.
        if (!e.is_directory()) throw;
        logger.warn("Failed to get size of {}", path);
        return std::nullopt;
    }
    if (!file) {
        logger.warn("Failed to open {} for reading", path);
        return std::nullopt;
    }
    if (fseeko(file.get(), 0, SEEK_END) != 0) {
        logger.warn("Failed to get size of {}", path);
        return std::nullopt;
    }
    const off_t size = ftello(file.get());
    if (size < 0) {
        logger.warn("Failed to get size of {}", path);
        return std::nullopt;
    }
    if (size == 0) {
        logger.warn("File {} is empty", path);
        return std::nullopt;
    }
    // Neither the cipher nor the buffer verifier takes more; do not allocate for it.
    if (static_cast<std::uint64_t>(size) > kMaxWholeFileBytes) {
        logger.warn("File {} is too large: {} bytes", path, size);
        return std::nullopt;
    }
    if (fseeko(file.get(), 0, SEEK_SET) != 0) {
        logger.warn("Failed to read entire file {}: {} vs {} bytes", path, 0, size);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (got != bytes.size()) {
        logger.warn("Failed to read entire file {}: {} vs {} bytes", path, got, size);
        return std::nullopt;
    }
    return bytes;
}

}  // namespace telmora
