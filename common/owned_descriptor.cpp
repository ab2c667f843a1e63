/*
 * Holds one descriptor, or -1 for none; moving, releasing and closing store -1 in the object that
 * gives the descriptor up, so its destructor doesn't close the number again.
 */
#include "common/owned_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace telmora {

OwnedDescriptor::~OwnedDescriptor() {
    if (fd_ < 0) return;
    const int error = errno;
    ::close(fd_);
    errno = error;
}

OwnedDescriptor::OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int OwnedDescriptor::release() { return std::exchange(fd_, -1); }

// Cleared before the close, so the destructor leaves it alone even when this close fails.
int OwnedDescriptor::close() { return ::close(std::exchange(fd_, -1)); }

int OwnedDescriptor::write_all(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // No progress for a non-empty write: nothing more will come of retrying.
        if (n == 0) return EIO;
        // If 4 of 10 bytes were taken, the next round writes 6 from offset 4.
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace telmora
