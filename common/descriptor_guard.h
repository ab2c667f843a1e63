#pragma once
// Owns a file descriptor: closes it on every way out unless it was handed on.

#include <unistd.h>

#include <cerrno>

namespace telmora {

class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) : fd_(fd) {}
    ~DescriptorGuard() {
        if (fd_ < 0) return;
        // A caller may still read the errno of the failure that ended its use.
        const int error = errno;
        ::close(fd_);
        errno = error;
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace telmora
