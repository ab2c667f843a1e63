/*
 * Decides whether the byte range given for a tile fits inside its data file. The check returns a
 * text, empty when the range fits, and the throwing form joins that text to the record's own. The
 * file length is a plain argument; open_file_length can supply it from fstat on an open file, with
 * the FILE* form going through the descriptor form.
 */
#include "common/storage/tile_byte_range.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora {

std::string tile_range_problem(const std::string& data_file, std::uint64_t start, std::uint64_t size,
                               std::uint64_t file_length) {
    // Written so that start + size cannot wrap around.
    if (size <= file_length && start <= file_length - size) return {};
    const bool wraps = start > std::numeric_limits<std::uint64_t>::max() - size;
    // With start 18446744073709551615 and size 2 the sum would wrap to 1, so the text shows
    // "18446744073709551615 + 2" instead.
    const std::string end = wraps ? fmt::format("{} + {}", start, size) : std::to_string(start + size);
    return fmt::format("tile bytes {} to {} lie outside data file {} of {} bytes", start, end, data_file, file_length);
}

void require_tile_in_file(const std::string& data_file, std::uint64_t start, std::uint64_t size,
                          std::uint64_t file_length, const std::string& record) {
    const std::string problem = tile_range_problem(data_file, start, size, file_length);
    if (!problem.empty()) throw std::runtime_error(fmt::format("Index record {}: {}", record, problem));
}

std::uint64_t open_file_length(int descriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw std::runtime_error(fmt::format("Cannot tell the length of data file {}: {}", path, std::strerror(errno)));
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t open_file_length(std::FILE* file, const std::string& path) {
    return open_file_length(::fileno(file), path);
}

}  // namespace telmora
