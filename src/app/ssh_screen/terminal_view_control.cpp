#include "app/ssh_screen/terminal_view_control.hpp"

#include <algorithm>

namespace kelvara {

void TerminalView::take_output(std::span<const std::uint8_t> bytes) {
    backlog.insert(backlog.end(), bytes.begin(), bytes.end());
}

// libvterm moves the whole screen for every scrolled line, so a flood costs far more per byte
// than the frame can afford: output is applied in small steps until the budget is spent.
void TerminalView::apply_output(std::chrono::microseconds budget) {
    constexpr std::size_t kStep = 2048;
    const auto start = std::chrono::steady_clock::now();
    while (backlog_bytes() > 0) {
        const std::size_t step = std::min(kStep, backlog_bytes());
        screen.feed(std::span(backlog).subspan(backlog_applied, step));
        backlog_applied += step;
        if (backlog_bytes() <= kTerminalBacklogHardLimit && std::chrono::steady_clock::now() - start >= budget) break;
    }
    if (backlog_bytes() == 0) {
        backlog.clear();
        backlog_applied = 0;
        if (backlog.capacity() > 2 * kTerminalBacklogLimit) backlog.shrink_to_fit();
    } else if (backlog_applied >= backlog.size() / 2) {
        backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(backlog_applied));
        backlog_applied = 0;
    }
}

}  // namespace kelvara
