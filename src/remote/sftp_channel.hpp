#pragma once
// The request side of an SFTP session: numbered requests go out over the byte stream to the
// server's subsystem, their replies are matched back, and the typed requests the file jobs are
// made of. Runs on the SFTP task's thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "remote/remote.hpp"
#include "remote/sftp_wire.hpp"

namespace kelvara {

// Reads and writes carry this much, or up to the largest length a server announces.
inline constexpr std::size_t kSftpChunk = 65536;
inline constexpr std::size_t kSftpLargestChunk = 261120;
// Requests on their way during a transfer: 16 MiB at the largest length keeps long links busy.
inline constexpr std::size_t kSftpRequestsInFlight = 64;

inline constexpr const char* kSftpBroken = "SFTP: Verbindung oder Protokoll fehlerhaft.";
inline constexpr const char* kSftpTimedOut = "SFTP: Zeitüberschreitung.";
inline constexpr const char* kSftpJobTimedOut =
    "SFTP nach 30 Sekunden abgebrochen. Bitte neu verbinden; eine Upload-Temporärdatei kann auf dem Server zurückbleiben.";
inline constexpr const char* kSftpBadPathReply = "SFTP: Ungültige Pfadantwort.";

// Why a job ended: the message for the error line (empty when the task was stopped) and
// whether the SFTP task ends with it.
struct SftpFailure {
    std::string message;
    bool ends_task = false;
};
template <class T = void>
using SftpOutcome = std::expected<T, SftpFailure>;
inline std::unexpected<SftpFailure> sftp_failure(std::string message, bool ends_task = false) {
    return std::unexpected(SftpFailure{std::move(message), ends_task});
}
// The message for a status code other than Ok.
SftpFailure sftp_status_failure(std::uint32_t code);

class SftpChannel {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Handle = std::vector<std::uint8_t>;

    // Takes the stream (non-blocking from here on) and closes it when it goes.
    SftpChannel(int stream, RemoteClock now, std::chrono::steady_clock::duration request_limit, std::stop_token stop);
    ~SftpChannel();
    SftpChannel(const SftpChannel&) = delete;
    SftpChannel& operator=(const SftpChannel&) = delete;

    // A job's own limit beside each request's, until reset.
    void set_job_deadline(std::optional<Instant> deadline) { job_deadline_ = deadline; }
    // The job ended: replies still owed to it are skipped when they come, and what it left
    // queued goes out.
    void end_job();

    std::uint32_t send(SftpRequest& request);
    // `request` with `data` as its last string. The data go out from where they lie, without a
    // copy; `keep` holds them until then.
    std::uint32_t send(SftpRequest& request, std::span<const std::uint8_t> data, std::shared_ptr<const void> keep);
    // A request whose reply nobody waits for (closing what a failed job left open).
    void send_and_forget(SftpRequest& request);
    // What a job leaves queued (a failed one's close and removal) goes out before the task waits
    // for the next job; the replies are skipped when they come.
    void send_owed();
    // The next reply to a request in flight, sending what is queued meanwhile.
    SftpOutcome<SftpReply> receive();
    SftpOutcome<SftpReply> call(SftpRequest& request);
    static SftpOutcome<> expect_ok(const SftpReply& reply, const char* wrong_kind = kSftpBroken);
    SftpOutcome<> simple(SftpRequest& request, const char* wrong_kind = kSftpBroken);
    SftpOutcome<Handle> open_handle(SftpRequest& request);
    SftpOutcome<> close_handle(const Handle& handle);
    // A failed job still closes what it opened, unless the task ends anyway.
    template <class T>
    SftpOutcome<T> closing(const Handle& handle, SftpOutcome<T> outcome) {
        if (!outcome && !outcome.error().ends_task) send_and_forget(SftpRequest(sftp::Close).string(handle));
        return outcome;
    }
    // Attributes of `path` without following a final link; nothing when it does not exist.
    SftpOutcome<std::optional<SftpAttributes>> lstat(const std::string& path);
    SftpOutcome<std::string> realpath(const std::string& path);
    SftpOutcome<> rename(const std::string& from, const std::string& to, bool atomic_replace);

    // Asks a server that announced "limits@openssh.com" for them; the lengths below follow.
    SftpOutcome<> learn_limits();
    std::size_t read_length() const { return read_length_; }
    std::size_t write_length() const { return write_length_; }

private:
    // A packet on its way: its own bytes, then data it points to.
    struct Outgoing {
        std::vector<std::uint8_t> head;
        std::span<const std::uint8_t> data;
        std::shared_ptr<const void> keep;
    };
    std::uint32_t queue(Outgoing packet);
    bool write_some();
    bool read_some();

    int stream_;
    RemoteClock now_;
    std::chrono::steady_clock::duration request_limit_;
    std::stop_token stop_;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, Instant> in_flight_;  // request id → when it was sent
    std::set<std::uint32_t> ignored_;             // replies owed to jobs that ended
    std::optional<Instant> job_deadline_;
    std::deque<Outgoing> out_;
    std::size_t out_sent_ = 0;  // of the first packet in out_
    SftpFramer framer_;
    std::size_t read_length_ = kSftpChunk;
    std::size_t write_length_ = kSftpChunk;
};

}  // namespace kelvara
