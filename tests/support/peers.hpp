#pragma once
// Real peers that tests start for themselves: an X server (Xvfb on a free display) read with
// xclip, and a private dbus-daemon standing in for the system and session bus with the logind
// stand-in tests/peers/logind_peer.py on it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace kelvara::test {

class XServer {
public:
    explicit XServer(const std::string& screen = "64x64x24") {
        // With -displayfd, Xvfb picks a free display itself and writes its number to the given
        // descriptor once it is up. Reading that line therefore also waits for the server: "99"
        // becomes ":99".
        process_ = ChildProcess::spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen},
                                             {.extra_out = true});
        if (!process_) return;
        if (auto number = read_line(process_->extra_fd(), std::chrono::seconds(20))) display_ = ":" + *number;
    }
    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    std::optional<ChildProcess> process_;
    std::string display_;
};

// Holds only the arguments common to each call; the caller adds the direction and target, such as
// "-o", "-t", "TARGETS".
inline std::vector<std::string> xclip(const std::string& display, std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"xclip", "-display", display, "-selection", "clipboard"};
    argv.insert(argv.end(), args);
    return argv;
}

// What another program pastes for `target`, or nothing when the clipboard offers none.
inline std::optional<std::string> paste(const std::string& display, const std::string& target = "UTF8_STRING") {
    auto result = run_program(xclip(display, {"-o", "-t", target}));
    if (result.status != 0) return std::nullopt;
    return std::string(result.out.begin(), result.out.end());
}

inline std::vector<std::string> offered_targets(const std::string& display) {
    std::vector<std::string> targets;
    // TARGETS is the X selection's own list of formats, one per line in xclip's output. A failed
    // paste becomes empty text and so an empty list.
    std::istringstream lines(paste(display, "TARGETS").value_or(""));
    for (std::string line; std::getline(lines, line);) targets.push_back(line);
    return targets;
}

inline bool offers(const std::vector<std::string>& targets, std::string_view target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
}

inline const std::string kLogindPeerScript = KELVARA_TEST_PEERS "/logind_peer.py";

// Changes the environment of the whole test process, replacing values already set. One daemon
// plays both buses, so both names get the same address. Call it before the code under test
// connects, since an open connection does not move.
inline void use_bus_addresses(const std::string& address) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

class PrivateBus {
public:
    PrivateBus() {
        const auto config = dir_ / "bus.conf";
        write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path=" +
                                     (dir_ / "bus").string() +
                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>\n");
        // --nofork keeps the daemon in the spawned process, so the handle refers to the daemon
        // itself.
        daemon_ = ChildProcess::spawn(
            {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"}, {.extra_out = true});
        if (!daemon_) return;
        if (auto line = read_line(daemon_->extra_fd(), std::chrono::seconds(10))) address_ = *line;
    }

    bool running() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    // Only the handle is dropped. address() still names the bus afterwards, and running() tells
    // that the start succeeded.
    void kill() { daemon_.reset(); }

private:
    TempDir dir_;
    std::optional<ChildProcess> daemon_;
    std::string address_;
};

// The logind stand-in; `session_pid` is the process whose session it knows.
class LogindPeer {
public:
    LogindPeer(const std::string& address, pid_t session_pid) {
        process_ = ChildProcess::spawn({"/usr/bin/python3", kLogindPeerScript, address, std::to_string(session_pid)},
                                             {.in = true, .out = true});
        // A timeout gives no line, which compares unequal to "ready", so it counts as a failed
        // start.
        ready_ = process_ && read_line(process_->out_fd(), std::chrono::seconds(10)) == "ready";
    }
    bool ready() const { return ready_; }
    // Waits for the script's "ok", so commands and answers stay in step. Call it only when ready()
    // is true, as it uses the process without checking.
    bool send(const std::string& command) {
        return write_all(process_->in_fd(), command + "\n") && read_line(process_->out_fd(), std::chrono::seconds(10)) == "ok";
    }

private:
    std::optional<ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace kelvara::test
