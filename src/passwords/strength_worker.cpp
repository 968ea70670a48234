/*
 * Reads one password from a descriptor, scores it and writes the score as a one-digit line.
 * run_password_score_worker() drives the steps: read_limited() fills a fixed buffer,
 * score_worker_input() checks and rates the bytes, write_all() sends the digit. A rejected input
 * produces no output.
 */
#include "passwords/strength_worker.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "secrets/secret_memory.hpp"
#include "util/text.hpp"
#include "passwords/zxcvbn/zxcvbn.hpp"

namespace kelvara {
namespace {

// One byte more than allowed, so an over-long input is told apart from one of exactly 400.
constexpr std::size_t kReadLimit = kWorkerMaxInputBytes + 1;

// A pipe may deliver the input in pieces, so reading goes on until end of input or a full buffer.
bool read_limited(int fd, std::array<char, kReadLimit>& buffer, std::size_t& size) {
    size = 0;
    while (size < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The size check comes first, so the UTF-8 passes see at most 400 bytes; empty input scores 0
// without the estimator.
Result<int> score_worker_input(std::string_view input) {
    if (input.size() > kWorkerMaxInputBytes) return fail("Prüfeingabe zu groß");
    if (!is_valid_utf8(input)) return fail("Ungültige Prüfeingabe");
    if (utf8_length(input) > kWorkerMaxInputCharacters) return fail("Prüfeingabe zu lang");
    if (input.empty()) return 0;
    return zxcvbn_score(zxcvbn_guesses(input));
}

int run_password_score_worker(int in_fd, int out_fd) {
    std::array<char, kReadLimit> buffer{};
    std::size_t size = 0;
    const bool read_ok = read_limited(in_fd, buffer, size);
    Result<int> score = read_ok ? score_worker_input({buffer.data(), size}) : fail("Prüfeingabe fehlt");
    // Wiped after success and failure alike, before anything is written.
    wipe(buffer.data(), buffer.size());
    if (score) {
        const char line[2] = {static_cast<char>('0' + *score), '\n'};
        write_all(out_fd, line, sizeof line);  // unbuffered: nothing left to flush
    }
    return 0;
}

}  // namespace kelvara
