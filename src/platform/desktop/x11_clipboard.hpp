#pragma once
// The X11 side of secret copies: an unmapped window on a connection of its own that owns the
// CLIPBOARD selection and answers paste requests. Used by the clipboard thread only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kelvara::platform {

enum class ClipboardFailure : std::uint8_t { NotSupported, Occupied, Unknown };

struct ClipboardFault {
    ClipboardFailure kind;
    std::string description;  // what went wrong, for Unknown
};

// Pastes larger than the server's core request size go out in pieces of at most this size
// (the ICCCM INCR protocol); a transfer that stalls this long is dropped.
inline constexpr std::size_t kIncrChunkSize = 64 * 1024;
inline constexpr std::chrono::seconds kTransferStall{5};
inline constexpr std::size_t kMaxTransfers = 8;

class X11ClipboardOwner {
public:
    // `display` empty means $DISPLAY. No reachable X server is NotSupported.
    static std::expected<std::unique_ptr<X11ClipboardOwner>, ClipboardFault> open(const std::string& display);
    ~X11ClipboardOwner();
    X11ClipboardOwner(const X11ClipboardOwner&) = delete;
    X11ClipboardOwner& operator=(const X11ClipboardOwner&) = delete;

    // Makes our window the owner for new content and returns the generation of that content.
    // The text itself stays with the caller, who hands it to serve() until it is cleared.
    std::expected<std::uint64_t, ClipboardFault> take_ownership();

    // Answers what the X server has sent since the last call: paste requests (from `text`),
    // the next pieces of large transfers, and the news that another client took the clipboard.
    // Returns whether we still own content; once false the caller may wipe its text.
    bool serve(std::span<const std::uint8_t> text);

    // Empties the clipboard if it still holds our content of `generation`. True when done,
    // also when the clipboard holds someone else's data (left untouched); false to retry.
    bool clear_if_ours(std::uint64_t generation);

    // Sleeps until the X server sends something or the timeout passes.
    void wait(std::chrono::milliseconds timeout);

    bool owns() const;
    bool transfer_pending() const;

    struct Impl;

private:
    explicit X11ClipboardOwner(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::platform
