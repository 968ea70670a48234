// Stands in for the kelvara executable in the strength-worker tests: with the worker switch as
// its only argument it runs the real worker. KELVARA_TEST_WORKER_MODE makes it misbehave
// instead ("sleep", "exit3", "garbage", "long"); KELVARA_TEST_WORKER_LOG names a file that
// gets one line per start; KELVARA_TEST_WORKER_PID a file that gets the process id.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "passwords/strength_worker.hpp"

namespace {

void append_line(const char* path, const std::string& line) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv("KELVARA_TEST_WORKER_LOG")) append_line(log, "start\n");
    if (const char* pid_file = std::getenv("KELVARA_TEST_WORKER_PID"))
        append_line(pid_file, std::to_string(::getpid()) + "\n");
    const std::string_view mode = std::getenv("KELVARA_TEST_WORKER_MODE") ? std::getenv("KELVARA_TEST_WORKER_MODE") : "";
    if (mode == "sleep") {
        ::sleep(60);
        return 0;
    }
    if (!mode.empty()) {
        // Take the whole input first, so the parent's write never meets a closed pipe.
        char buffer[512];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    }
    if (mode == "exit3") return 3;
    if (mode == "garbage") {
        [[maybe_unused]] auto written = ::write(STDOUT_FILENO, "7\n", 2);
        return 0;
    }
    if (mode == "long") {
        [[maybe_unused]] auto written = ::write(STDOUT_FILENO, "2\n\n", 3);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == kelvara::kPasswordScoreWorkerSwitch)
        return kelvara::run_password_score_worker(STDIN_FILENO, STDOUT_FILENO);
    return 64;
}
