/*
 * Fills the caller's buffer from getrandom(), going on until the last byte is written or a real
 * error ends it.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace kelvara::platform {

Status fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A large request may be filled only partly, so the next call continues behind these
        // bytes.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kelvara::platform
