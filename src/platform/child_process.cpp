/*
 * Spawns a command, blocks until it ends and turns the outcome into a shell-style status. SIGINT
 * and SIGQUIT are ignored from just before the spawn until the child is reaped, then the previous
 * handling is put back; since that handling belongs to the whole process, other threads are
 * affected meanwhile.
 */
#include "platform/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace kelvara::platform {

CommandEnd run_in_foreground(const std::vector<std::string>& argv, char* const* environment) {
    CommandEnd end;
    if (argv.empty()) {
        end.status = 127;
        end.error = "kein Befehl angegeben";
        return end;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The child starts with the default handling of the signals we ignore while waiting.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        end.status = 126;
        end.error = platform::os_error_text(errno);
        return end;
    }
    // Ignored signals stay ignored across exec, so without this the child would inherit SIG_IGN
    // and miss Ctrl-C.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environment);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        // posix_spawnp returns the error number itself, so `rc` is examined here and not errno.
        end.status = rc == ENOENT ? 127 : 126;
        end.error = os_error_text(rc);
    } else {
        end.started = true;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by SIGINT (2) is reported as 130.
        end.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return end;
}

}  // namespace kelvara::platform
