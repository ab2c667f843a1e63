// Tag files on disk: reading one whole and naming it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "client/backends/tag.h"
#include "common/regular_file.h"
#include "common/storage/identifier_checks.h"

namespace telmora {

// Refuses a bad file step by step before decoding, with one error line for each failed step. A
// given `buffer` ends up with the file's bytes even if decode_tag then refuses them; after a
// failed read its contents are incomplete.
std::shared_ptr<Tag> read_tag_file(const std::string& path, bool with_images, std::shared_ptr<spdlog::logger> logger,
                                   std::vector<std::uint8_t>* buffer) {
    UniqueFile file;
    try {
        file = open_regular_file(path);
    } catch (const NotARegularFile& e) {
        if (logger) logger->error("Refused tag file: {}", e.what());
        return nullptr;
    }
    if (!file) {
        if (logger) logger->error("Failed to open tag file {}", path);
        return nullptr;
    }
    // Starting from -1 lets a failed seek and a failed ftell share one error path. The second seek
    // goes back to the start, without which the read would begin at the end.
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        if (logger) logger->error("Failed to get size of tag file {}", path);
        return nullptr;
    }
    // Checked before the buffer is resized, so an oversized file costs no memory. Exactly 67108864
    // bytes still pass.
    if (static_cast<std::uint64_t>(size) > kMaxTagFileBytes) {
        if (logger) logger->error("Tag file {} has {} bytes, more than a tag file holds ({})", path, size, kMaxTagFileBytes);
        return nullptr;
    }
    std::vector<std::uint8_t> temporary;
    std::vector<std::uint8_t>& bytes = buffer != nullptr ? *buffer : temporary;
    bytes.resize(static_cast<std::size_t>(size));
    // An empty file skips the read, and decode_tag then refuses it as too short.
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        if (logger) logger->error("Failed to read entire tag file {}", path);
        return nullptr;
    }
    file.reset();
    return decode_tag(bytes, with_images, std::move(logger));
}

// The folder comes from the `collect_id` argument, not from the tag's own member. Both ids are
// checked before the path is joined, because an absolute part would replace the directory and ".."
// would leave it.
std::string tag_file_name(const std::string& directory, const std::string& collect_id, const Tag& tag) {
    if (!is_collection_id(collect_id)) {
        throw std::invalid_argument(fmt::format("Collection id {:?} is not 32 lower-case hex digits", collect_id));
    }
    if (!is_canonical_uuid(tag.uuid)) {
        throw std::invalid_argument(fmt::format("Tag uuid {:?} is not a lower-case canonical uuid", tag.uuid));
    }
    return (std::filesystem::path(directory) / collect_id / fmt::format("{}.tmt", tag.uuid)).string();
}

}  // namespace telmora
