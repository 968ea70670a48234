#pragma once
// The terminal tab's state: the screen model, output waiting to be applied, the paste waiting
// for confirmation, and what a frame of the tab hands back for the connection worker.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "remote/terminal.hpp"
#include "secrets/secret_memory.hpp"

namespace kelvara {

// Output not yet applied: above this the screen should leave further events in the worker's
// queue for a later frame; above the hard limit it is applied regardless of the time budget.
inline constexpr std::size_t kTerminalBacklogLimit = 256 * 1024;
inline constexpr std::size_t kTerminalBacklogHardLimit = 4 * 1024 * 1024;
// Time spent applying output per frame.
inline constexpr std::chrono::microseconds kTerminalOutputBudget{2500};

// Per session; replaced by a fresh one at every connect and disconnect.
struct TerminalView {
    TerminalScreen screen;
    std::optional<WipedBuffer> pending_paste;  // waiting for "Einfügen"
    bool paste_too_large = false;
    bool resize_pending = false;
    bool focused = false;
    // Where the terminal was drawn, and in which frame: a click there is the terminal's before
    // anything else reads the frame's input.
    float area[4] = {};
    unsigned window = 0;
    int drawn_in_frame = -1;
    // Output waits here when a flood exceeds one frame's time budget.
    std::vector<std::uint8_t> backlog;
    std::size_t backlog_applied = 0;

    std::size_t backlog_bytes() const { return backlog.size() - backlog_applied; }
    // Whether the screen may drain more `TerminalOutput` events this frame.
    bool wants_output() const { return backlog_bytes() < kTerminalBacklogLimit; }

    // Queues the bytes of a `TerminalOutput` event.
    void take_output(std::span<const std::uint8_t> bytes);
    // Applies queued output to the screen until `budget` is spent; what is left waits for the
    // next frame (the caller keeps frames coming while `backlog_bytes()` is not zero). Runs
    // every frame whether the tab shows or not.
    void apply_output(std::chrono::microseconds budget = kTerminalOutputBudget);
};

struct TerminalFrame {
    // Connected and the account has a terminal.
    bool usable = false;
    // A server-identity prompt or a file confirmation is open: nothing is sent meanwhile.
    bool blocked = false;
};

struct TerminalSend {
    // First a `Resize` with this size, when set ...
    std::optional<TerminalSize> resize;
    // ... then every buffer as one `TerminalInput`, in order.
    std::vector<WipedBuffer> inputs;
};

}  // namespace kelvara
