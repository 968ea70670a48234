#pragma once
// The one owning file-descriptor type: closes what it holds when it goes, moves but never copies.
#include <utility>

namespace kelvara::platform {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; the descriptor is invalid afterwards.
    void reset();
    // Gives up ownership without closing (to a library that closes it itself).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace kelvara::platform
