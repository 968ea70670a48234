// The desktop program. The run mode is chosen once from the command line; every mode other
// than the windowed application ends before a window exists.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/shell/desktop_window.hpp"
#include "platform/memory.hpp"
#include "passwords/strength_worker.hpp"
#include "updates/handoff.hpp"

namespace {

struct ModeSwitch {
    const char* argument;  // the only argument, compared byte-wise
    int (*run)();
};

}  // namespace

int main(int argc, char** argv) {
    kelvara::platform::bind_libraries_now(argv);
    kelvara::platform::share_one_heap();
    // OpenSSL writes TLS session keys wherever this names: nobody may plant it for our HTTPS.
    ::unsetenv("SSLKEYLOGFILE");
    // The update helper and the clean-up after it come before every other mode.
    if (auto exit_status = kelvara::run_update_mode(std::vector<std::string>(argv + 1, argv + argc),
                                                    kelvara::build_update_config()))
        return *exit_status;
    // Modes the program starts copies of itself in, one line each.
    const std::initializer_list<ModeSwitch> modes = {
        {"--password-score-worker", [] { return kelvara::run_password_score_worker(0, 1); }},
    };
    if (argc == 2) {
        for (const auto& mode : modes) {
            if (std::strcmp(argv[1], mode.argument) == 0) return mode.run();
        }
    }
    return kelvara::run_windowed_application();
}
