/*
 * Prepares keys, account files and a config in a temporary folder, then runs sshd over them and
 * waits until it really serves. The constructor does all of this and leaves a reason in why_not_
 * when a step fails; an empty reason is what running() reports as success. Afterwards a test can
 * add public keys, read the log or freeze the sessions while the server keeps running.
 */
#pragma once
// A real OpenSSH server for tests: sshd on a free loopback port with its own host key, config
// and log, and test accounts that exist only inside a private mount namespace (passwd, shadow
// and group are bound over /etc's there), so the machine's accounts stay untouched. Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "test_support.hpp"

namespace kelvara::test {

// A port nobody listens on right now.
inline std::uint16_t free_loopback_port() {
    // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
    // Closing the socket releases the port, so it is only a candidate until sshd has bound it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Tells that somebody listens on the port, not who; start_on() checks the log as well for that
// reason.
inline bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class TestSshd {
public:
    static constexpr const char* kUser = "kvtest";          // password kPassword, any shell
    static constexpr const char* kSftpUser = "kvsftp";      // SFTP only, no pseudo-terminal
    static constexpr const char* kPassword = "kv-Geheim-1";

    // `first_port`, when given, is tried first (tests of this peer itself).
    explicit TestSshd(std::uint16_t first_port = 0) {
        // Both the private mount namespace and the bind mounts over /etc need root.
        if (::geteuid() != 0) {
            why_not_ = "sshd needs root for its test accounts";
            return;
        }
        // Both accounts share this home and the id 4711. The temporary folder above it is opened
        // to 0755 so that this id can get through to its home and the key file.
        const auto home = dir_ / "home";
        std::filesystem::create_directories(home);
        ::chown(home.c_str(), 4711, 4711);
        ::chmod(dir_.path().c_str(), 0755);
        // The empty passphrase lets sshd load the host key without anyone to ask.
        if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_ed25519").string()}).status != 0) {
            why_not_ = "ssh-keygen failed";
            return;
        }
        // openssl ends the hash with a newline, which has to go: inside a shadow entry it would
        // split the line in two.
        const auto hash = run_program({"openssl", "passwd", "-6", kPassword});
        std::string password_hash(hash.out.begin(), hash.out.end());
        while (!password_hash.empty() && password_hash.back() == '\n') password_hash.pop_back();
        // The bound file hides the machine's whole passwd, so its accounts are copied in first and
        // the test accounts added after them. sshd still needs the existing ones, such as root.
        write_file(dir_ / "passwd", read_file("/etc/passwd") + kUser + ":x:4711:4711::" + home.string() +
                                        ":/bin/sh\n" + kSftpUser + ":x:4711:4711::" + home.string() + ":/bin/sh\n");
        // The numbers are the day of the last password change, counted from 1970, then the minimum
        // age, maximum age and warning time in days. With 99999 days allowed after day 19000, the
        // password does not count as expired.
        write_file(dir_ / "shadow", read_file("/etc/shadow") + kUser + ":" + password_hash + ":19000:0:99999:7:::\n" +
                                        kSftpUser + ":" + password_hash + ":19000:0:99999:7:::\n");
        write_file(dir_ / "group", read_file("/etc/group") + "kvtest:x:4711:\n");
        write_file(dir_ / "authorized_keys", "");
        std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation folder
        // The port is free when picked, but another test may take it before sshd binds it: only
        // our own sshd saying it listens there counts, else it starts again on another port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Only the first attempt uses the given port. If 2222 is asked for and taken, attempts
            // two to five each pick a fresh one.
            if (start_on(attempt == 0 && first_port != 0 ? first_port : free_loopback_port())) return;
        }
        // This is the log of the last attempt, as start_on() removes the earlier ones.
        why_not_ = "sshd did not start: " + read_file(log_path());
    }

    bool running() const { return why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }
    std::uint16_t port() const { return port_; }
    std::filesystem::path log_path() const { return dir_ / "sshd.log"; }
    std::string log() const { return read_file(log_path()); }
    std::string host_public_key() const { return read_file(dir_ / "host_ed25519.pub"); }
    // sshd reads this file at each login, so a new key works without a restart.
    void authorize(const std::string& public_key_line) {
        write_file(dir_ / "authorized_keys", read_file(dir_ / "authorized_keys") + public_key_line + "\n");
    }
    // Stops or resumes every process serving a connection (not the listener).
    void freeze_sessions(bool frozen) const {
        // unshare, the shell and sshd replace one another by exec, so this process id is the
        // listener's and its descendants are the sessions.
        if (process_) signal_descendants(process_->pid(), frozen ? SIGSTOP : SIGCONT);
    }

private:
    bool start_on(std::uint16_t port) {
        port_ = port;
        // The previous sshd goes first, then its log, so that the wait below cannot take an old
        // line for a new start.
        process_.reset();
        std::filesystem::remove(log_path());
        // UsePAM no makes sshd check passwords against the bound shadow file itself, and
        // StrictModes no keeps it from refusing keys over the owner or mode of the temporary
        // folders. The Match block stays last because it applies to everything that follows it.
        write_file(dir_ / "sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                             (dir_ / "host_ed25519").string() + "\nPidFile none\nAuthorizedKeysFile " +
                                             (dir_ / "authorized_keys").string() +
                                             "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                             "UsePAM no\nStrictModes no\nLogLevel DEBUG3\nPermitRootLogin no\n"
                                             "Subsystem sftp internal-sftp\n"
                                             "Match User kvsftp\n  ForceCommand internal-sftp\n  PermitTTY no\n");
        // Each mount must succeed before sshd starts. The mounts exist only in the namespace that
        // unshare made, and -D keeps sshd in the foreground as the tracked process.
        const std::string script = "mount --bind " + (dir_ / "passwd").string() + " /etc/passwd && mount --bind " +
                                   (dir_ / "shadow").string() + " /etc/shadow && mount --bind " +
                                   (dir_ / "group").string() + " /etc/group && exec /usr/sbin/sshd -D -E " +
                                   log_path().string() + " -f " + (dir_ / "sshd_config").string();
        process_ = ChildProcess::spawn({"unshare", "-m", "--", "sh", "-c", script});
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        // Up to 200 rounds with 50 ms pauses, so about ten seconds. A bind failure in the log ends
        // the wait early and leads to another port.
        for (int i = 0; i < 200 && process_; ++i) {
            const std::string log_text = read_file(log_path());
            if (log_text.find(listening) != std::string::npos && accepts_connections(port_)) return true;
            if (log_text.find("Cannot bind any address") != std::string::npos) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Walks the process tree from the top and leaves `parent` itself alone. A child is signalled
    // before its own children are listed, so a stopped one cannot fork more in between.
    static void signal_descendants(pid_t parent, int signal) {
        const auto children = run_program({"pgrep", "-P", std::to_string(parent)});
        const std::string pids(children.out.begin(), children.out.end());
        // pgrep prints one id per line. For "120\n121\n" the reads start at 0 and 4, and 8 is the
        // end of the text.
        for (std::size_t at = 0; at < pids.size();) {
            const std::size_t end = pids.find('\n', at);
            const pid_t pid = std::atoi(pids.substr(at, end - at).c_str());
            // An id of 0 would make kill signal the test's own process group.
            if (pid > 0) {
                ::kill(pid, signal);
                signal_descendants(pid, signal);
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }

    // Declared before process_, so it is destroyed after it: the folder outlives the handle of the
    // sshd that uses it.
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
    std::string why_not_;
};

}  // namespace kelvara::test
