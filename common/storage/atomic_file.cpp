#include "common/storage/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/owned_descriptor.h"
#include "common/platform.h"

namespace telmora {

namespace {

// Sixteen hex digits from the system's random source; the process id and a counter when
// that source fails, which still differ between the writers that run at one time.
std::string unique_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static std::atomic<std::uint32_t> counter{0};
        value = (static_cast<std::uint64_t>(::getpid()) << 32) | counter.fetch_add(1);
    }
    return fmt::format("{:016x}", value);
}

// "<path>.<unique>.tmp", its name cut short where the whole would be longer than a file
// name may be.
std::string temporary_path(const std::string& path) {
    constexpr std::size_t kNameMax = 255;
    const std::string suffix = "." + unique_suffix() + ".tmp";
    const std::filesystem::path target(path);
    std::string name = target.filename().string();
    if (name.size() + suffix.size() > kNameMax) name.resize(kNameMax - suffix.size());
    return (target.parent_path() / (name + suffix)).string();
}

}  // namespace

const char* atomic_write_step_text(AtomicWriteStep step) {
    switch (step) {
        case AtomicWriteStep::Open: return "create";
        case AtomicWriteStep::Write: return "write";
        case AtomicWriteStep::Sync: return "sync";
        case AtomicWriteStep::Close: return "close";
        case AtomicWriteStep::Rename: return "rename";
        case AtomicWriteStep::None: break;
    }
    return "";
}

std::string AtomicWriteResult::message() const {
    if (ok()) return {};
    if (failed_step == AtomicWriteStep::Rename)
        return fmt::format("cannot rename {} to {}: {}", temp_path, target_path, error);
    return fmt::format("cannot {} {}: {}", atomic_write_step_text(failed_step), temp_path, error);
}

AtomicWriteResult write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    return write_file_atomically(path, bytes, 0666);
}

AtomicWriteResult write_text_atomically(const std::string& path, std::string_view text, mode_t mode) {
    return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

AtomicWriteResult write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    AtomicWriteResult result;
    result.target_path = path;
    OwnedDescriptor fd;
    // A name that is taken (another writer's temporary, or anything planted there) is
    // never opened: another unique name is drawn.
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        result.temp_path = temporary_path(path);
        fd = OwnedDescriptor(
            ::open(result.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
        if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) {
        result.failed_step = AtomicWriteStep::Open;
        result.error = std::strerror(errno);
        return result;
    }
    // From here on the temporary file is this writer's own, so it may remove it.
    auto fail = [&](AtomicWriteStep step, int error_number) {
        result.failed_step = step;
        result.error = std::strerror(error_number);
        ::unlink(result.temp_path.c_str());
        return result;
    };
    if (const int error = fd.write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        error != 0)
        return fail(AtomicWriteStep::Write, error);
    if (::fsync(fd.get()) != 0) return fail(AtomicWriteStep::Sync, errno);
    if (fd.close() != 0) return fail(AtomicWriteStep::Close, errno);
    if (::rename(result.temp_path.c_str(), path.c_str()) != 0) return fail(AtomicWriteStep::Rename, errno);
    platform::sync_directory(std::filesystem::path(path).parent_path());
    return result;
}

}  // namespace telmora
