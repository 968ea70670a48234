#pragma once
// Secret copies: the clipboard thread "klv-clipboard" owns the clipboard, marks every copy as a
// secret for clipboard history managers and clears it after a delay of 5 to 60 seconds, but
// only while the clipboard still holds exactly what it placed there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/channel.hpp"

namespace kelvara {

enum class ClipboardErrorKind : std::uint8_t { ContentNotAvailable, NotSupported, Occupied, ConversionFailure, Unknown };

struct ClipboardError {
    ClipboardErrorKind kind;
    std::string description;  // only for Unknown
    // The English text shown after "Kopieren fehlgeschlagen: ".
    std::string text() const;
};

using ClipboardResult = std::expected<void, ClipboardError>;

inline constexpr int kMinClearSeconds = 5;
inline constexpr int kMaxClearSeconds = 60;
inline constexpr int kDefaultClearSeconds = 20;
inline constexpr std::chrono::milliseconds kClearNowWait{250};
inline constexpr std::chrono::milliseconds kShutdownWait{2250};

// Any requested delay becomes 5 to 60 seconds.
int clamp_clear_delay(std::int64_t requested_seconds);

struct ClipboardRequest;

class ClipboardService {
public:
    // `display` empty: the X display of $DISPLAY, read when the thread starts.
    explicit ClipboardService(std::string display = {});
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;
    // Asks the thread to clear a pending copy and to end; waits at most 2.25 s for it.
    ~ClipboardService();

    bool running() const { return requests_.has_value(); }

private:
    friend ClipboardResult copy_with_timed_clear(ClipboardService&, std::string_view, std::int64_t);
    friend void clear_clipboard_if_ours(ClipboardService&);
    ClipboardResult start();
    void forget_thread();

    std::string display_;
    std::optional<Sender<ClipboardRequest>> requests_;
    std::thread thread_;
};

// Places `text` on the clipboard and clears it after the clamped delay unless something else
// was copied meanwhile. Starts the thread on first use; blocks until the thread has answered.
ClipboardResult copy_with_timed_clear(ClipboardService& service, std::string_view text, std::int64_t requested_seconds);

// Removes our copy at once if the clipboard still holds it (vault locked, program end); waits
// at most 250 ms. Does nothing if nothing was ever copied.
void clear_clipboard_if_ours(ClipboardService& service);

}  // namespace kelvara
