#include "common/storage/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/platform.h"

namespace telmora {

AtomicWriteResult write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    AtomicWriteResult result;
    result.temp_path = path + ".tmp";
    auto fail = [&](AtomicWriteStep step, int error_number) {
        result.failed_step = step;
        result.error = std::strerror(error_number);
        std::error_code ignored;
        std::filesystem::remove(result.temp_path, ignored);
        return result;
    };

    std::FILE* file = std::fopen(result.temp_path.c_str(), "wb");
    if (file == nullptr) return fail(AtomicWriteStep::Open, errno);
    errno = 0;
    const std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
    if (written != bytes.size()) {
        const int error_number = errno != 0 ? errno : EIO;
        std::fclose(file);
        return fail(AtomicWriteStep::Write, error_number);
    }
    if (std::fflush(file) != 0) {
        const int error_number = errno;
        std::fclose(file);
        return fail(AtomicWriteStep::Write, error_number);
    }
    if (!platform::sync_to_disk(file)) {
        const int error_number = errno;
        std::fclose(file);
        return fail(AtomicWriteStep::Sync, error_number);
    }
    if (std::fclose(file) != 0) return fail(AtomicWriteStep::Close, errno);

    std::error_code rename_error;
    std::filesystem::rename(result.temp_path, path, rename_error);
    if (rename_error) {
        result.failed_step = AtomicWriteStep::Rename;
        result.error = rename_error.message();
        std::error_code ignored;
        std::filesystem::remove(result.temp_path, ignored);
        return result;
    }
    platform::sync_directory(std::filesystem::path(path).parent_path());
    return result;
}

}  // namespace telmora
