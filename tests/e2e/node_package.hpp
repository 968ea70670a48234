#pragma once
// Installs a pinned npm package set (package.json and package-lock.json under tests/data/NAME)
// into a folder of the build tree, once per lockfile. Tests running in parallel take turns: the
// first installs, the others wait for it and find the set in place.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace kelvara::test {

struct NodeInstall {
    std::string error;         // empty on success
    bool unreachable = false;  // the npm registry could not be reached
};

inline NodeInstall install_node_package(const std::filesystem::path& pinned, const std::filesystem::path& dir,
                                        const std::vector<std::string>& files) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir);
    struct TurnLock {
        int fd;
        ~TurnLock() {
            if (fd >= 0) ::close(fd);  // closing releases the lock
        }
    } turn{::open((dir / ".install-lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)};
    if (turn.fd >= 0) ::flock(turn.fd, LOCK_EX);
    for (const auto& file : files)
        std::filesystem::copy_file(pinned / file, dir / file, std::filesystem::copy_options::overwrite_existing);
    const auto marker = dir / ".installed";
    if (std::filesystem::exists(marker) && read_file(marker) == read_file(pinned / "package-lock.json")) return {};
    const std::vector<std::string> network = {"--fetch-retries=1", "--fetch-timeout=30000"};
    std::vector<std::string> install = {"npm", "ci", "--prefix", dir.string(), "--ignore-scripts",
                                        "--no-audit", "--no-fund", "--no-update-notifier"};
    install.insert(install.end(), network.begin(), network.end());
    const auto installed = run_program(install, {}, 300s);
    if (installed.status == 0) {
        write_file(marker, read_file(pinned / "package-lock.json"));
        return {};
    }
    std::vector<std::string> ping = {"npm", "ping"};
    ping.insert(ping.end(), network.begin(), network.end());
    return {"npm ci of " + pinned.filename().string() + " failed: " + std::string(installed.out.begin(), installed.out.end()),
            run_program(ping, {}, 60s).status != 0};
}

}  // namespace kelvara::test
