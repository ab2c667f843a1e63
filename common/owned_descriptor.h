#pragma once
// Owns a file descriptor: closes it on every way out unless it was handed on or closed.

#include <string_view>

namespace telmora {

class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd = -1) : fd_(fd) {}
    // Keeps errno: a caller may still read the errno of the failure that ended its use.
    ~OwnedDescriptor();
    OwnedDescriptor(OwnedDescriptor&& other) noexcept;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    // Closes what it held and takes the other one's descriptor.
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;

    int get() const { return fd_; }
    // Hands the descriptor on: it is no longer closed here.
    int release();
    // Closes now and reports the close's own failure (the last chance to see a write error).
    int close();
    // Writes all of `bytes` at the descriptor's position, going on after interruptions and
    // short writes; 0, or the errno of the failure.
    int write_all(std::string_view bytes) const;

private:
    int fd_;
};

}  // namespace telmora
