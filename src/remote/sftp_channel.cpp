/*
 * Sends SFTP requests over a byte stream and matches the replies to them by id. A request is
 * numbered and put into out_ by queue, which writes what the stream takes at once; receive writes
 * the rest while it waits and returns the next reply that belongs to in_flight_. Calls such as
 * lstat or rename are one send and one receive. When a job ends, end_job moves its open ids to
 * ignored_, so late replies are dropped and do not reach the next job. A broken stream, a timeout
 * and a stop carry ends_task; a refusal by the server does not.
 */
#include "remote/sftp_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>

#include "remote/sftp_paths.hpp"

namespace kelvara {

SftpFailure sftp_status_failure(std::uint32_t code) {
    switch (code) {
        case sftp::NoSuchFile: return {"SFTP: Datei oder Ordner wurde nicht gefunden."};
        case sftp::PermissionDenied: return {"SFTP: Zugriff verweigert."};
        case sftp::Unsupported: return {"SFTP: Diese Aktion wird vom Server nicht unterstützt."};
        default: return {"SFTP: Aktion fehlgeschlagen. Ziel, Berechtigungen und vorhandene Dateien prüfen."};
    }
}

// Non-blocking mode is what lets write_some and read_some return when the stream is full or empty;
// with blocking calls the deadlines and the stop token would not be looked at.
SftpChannel::SftpChannel(int stream, RemoteClock now, std::chrono::steady_clock::duration request_limit,
                         std::stop_token stop)
    : stream_(stream), now_(std::move(now)), request_limit_(request_limit), stop_(std::move(stop)) {
    ::fcntl(stream_, F_SETFL, ::fcntl(stream_, F_GETFL) | O_NONBLOCK);
}

SftpChannel::~SftpChannel() { ::close(stream_); }

void SftpChannel::end_job() {
    job_deadline_.reset();
    // The ids move to ignored_ before send_owed runs, because send_owed reads replies too and
    // strikes them off ignored_ only.
    for (const auto& [id, sent] : in_flight_) ignored_.insert(id);
    in_flight_.clear();
    send_owed();
}

// finish gets next_id_ before queue advances it, so the number in the packet is the one queue
// files and returns.
std::uint32_t SftpChannel::send(SftpRequest& request) { return queue({std::move(request).finish(next_id_), {}, {}}); }

// Only the length of the data goes into the request's own bytes; the data follow as the packet's
// second part, and finish is told their size.
std::uint32_t SftpChannel::send(SftpRequest& request, std::span<const std::uint8_t> data, std::shared_ptr<const void> keep) {
    request.u32(static_cast<std::uint32_t>(data.size()));
    return queue({std::move(request).finish(next_id_, data.size()), data, std::move(keep)});
}

// The request's time limit starts here, not when its last byte is out. The result of write_some is
// dropped: after a failure the packet is still queued, and receive tries it again.
std::uint32_t SftpChannel::queue(Outgoing packet) {
    const std::uint32_t id = next_id_++;
    out_.push_back(std::move(packet));
    in_flight_.emplace(id, now_());
    write_some();
    return id;
}

// Taking the id out of in_flight_ also keeps its age from counting towards the deadline in
// receive.
void SftpChannel::send_and_forget(SftpRequest& request) {
    const std::uint32_t id = send(request);
    in_flight_.erase(id);
    ignored_.insert(id);
}

// True means everything went out or the stream is full for now; false means the write failed. What
// did not fit stays in out_, with out_sent_ marking the place in its first packet.
bool SftpChannel::write_some() {
    constexpr std::size_t kMostPieces = 64;
    while (!out_.empty()) {
        // Many packets in one call, each piece from where it lies.
        iovec pieces[kMostPieces];
        std::size_t count = 0;
        std::size_t skip = out_sent_;
        // A packet adds up to two pieces, so it is taken only while two places are free: 32
        // packets with data fill the array.
        for (auto packet = out_.begin(); packet != out_.end() && count + 2 <= kMostPieces; ++packet) {
            for (const std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(packet->head), packet->data}) {
                // Passes over what is already sent. With 30 bytes sent of a 25-byte head and 100
                // bytes of data, the head is skipped, 5 remain, and the piece is the last 95 bytes
                // of data. Empty parts are passed over here too.
                if (skip >= part.size()) {
                    skip -= part.size();
                    continue;
                }
                pieces[count++] = {const_cast<std::uint8_t*>(part.data() + skip), part.size() - skip};
                skip = 0;
            }
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        // A stream whose other end is gone must fail the write, not kill the program.
        const ssize_t n = ::sendmsg(stream_, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        out_sent_ += static_cast<std::size_t>(n);
        // Drops the packets that are out entirely, and with them their hold on the data. If 130
        // bytes of packets of 125 and 25 are out, the first goes and out_sent_ becomes 5.
        while (!out_.empty() && out_sent_ >= out_.front().head.size() + out_.front().data.size()) {
            out_sent_ -= out_.front().head.size() + out_.front().data.size();
            out_.pop_front();
        }
    }
    return true;
}

// Reads what the stream has straight into the framer; false when the stream is gone. Small
// reads while no large reply is arriving: the body of one that starts then goes to its own
// storage without a copy.
bool SftpChannel::read_some() {
    const auto room = framer_.room(16 * 1024);
    const ssize_t n = ::read(stream_, room.data(), room.size());
    if (n > 0) framer_.commit(static_cast<std::size_t>(n));
    // Zero bytes mean the other end has closed; having nothing to read yet is no failure.
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

void SftpChannel::send_owed() {
    // One request limit covers the whole queue, and the short poll lets a stop be noticed within
    // about 100 ms.
    const Instant deadline = now_() + request_limit_;
    while (!out_.empty() && !stop_.stop_requested() && now_() < deadline) {
        pollfd fd{stream_, POLLIN | POLLOUT, 0};
        if (::poll(&fd, 1, 100) < 0 && errno != EINTR) return;
        if ((fd.revents & POLLOUT) && !write_some()) return;
        if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
            // The server may wait for room for its replies before it reads on.
            if (!read_some()) return;
            while (auto reply = framer_.next()) ignored_.erase(reply->id);
        }
    }
}

SftpOutcome<SftpReply> SftpChannel::receive() {
    for (;;) {
        if (auto reply = framer_.next()) {
            // Erasing the id here means a second reply with the same number is no longer accepted.
            if (in_flight_.erase(reply->id)) return std::move(*reply);
            if (ignored_.erase(reply->id)) continue;
            return sftp_failure(kSftpBroken, true);  // a reply to nothing we asked: the stream is not ours to trust
        }
        if (framer_.malformed()) return sftp_failure(kSftpBroken, true);
        // Without a request in flight there is no reply to wait for, and the minimum below needs
        // at least one entry.
        if (in_flight_.empty()) return sftp_failure(kSftpBroken);
        // The oldest request sets the deadline: sent at 2 s and 5 s with a limit of 10 s, the two
        // give 12 s. The job's own deadline replaces it when it is not later, and then decides the
        // message.
        Instant deadline = std::ranges::min(in_flight_ | std::views::values) + request_limit_;
        const bool job_limit = job_deadline_ && *job_deadline_ <= deadline;
        if (job_limit) deadline = *job_deadline_;
        // Rounded up, so that a remainder of 0.3 ms counts as 1 ms and neither times out early nor
        // makes poll spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now_());
        if (left.count() <= 0) return sftp_failure(job_limit ? kSftpJobTimedOut : kSftpTimedOut, true);
        if (stop_.stop_requested()) return sftp_failure("", true);

        // Room for writing is asked for only with something queued; a writable stream would
        // otherwise end each poll at once.
        pollfd fd{stream_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        // The clock may be a test's: look at it again at least every 100 ms.
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) return sftp_failure(kSftpBroken, true);
        if (ready <= 0) continue;
        if ((fd.revents & POLLOUT) && !write_some()) return sftp_failure(kSftpBroken, true);
        // A hang-up is read as well, since replies may still lie in the stream before its end.
        if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) && !read_some())
            return sftp_failure(kSftpBroken, true);  // the channel is gone
    }
}

// Meant for moments when no other request of the job is in flight: receive gives whichever reply
// comes first, and a different id is an error here.
SftpOutcome<SftpReply> SftpChannel::call(SftpRequest& request) {
    const std::uint32_t id = send(request);
    auto reply = receive();
    if (reply && reply->id != id) return sftp_failure(kSftpBroken);
    return reply;
}

// Two kinds of failure: wrong_kind for a reply that is no readable status, and the status code's
// own message for a refusal.
SftpOutcome<> SftpChannel::expect_ok(const SftpReply& reply, const char* wrong_kind) {
    if (reply.type != sftp::StatusReply) return sftp_failure(wrong_kind);
    const auto status = parse_sftp_status(reply.body);
    if (!status) return sftp_failure(wrong_kind);
    if (status->code != sftp::Ok) return std::unexpected(sftp_status_failure(status->code));
    return {};
}

SftpOutcome<> SftpChannel::simple(SftpRequest& request, const char* wrong_kind) {
    auto reply = call(request);
    if (!reply) return std::unexpected(reply.error());
    return expect_ok(*reply, wrong_kind);
}

SftpOutcome<SftpChannel::Handle> SftpChannel::open_handle(SftpRequest& request) {
    auto reply = call(request);
    if (!reply) return std::unexpected(reply.error());
    if (reply->type == sftp::StatusReply) {
        if (auto ok = expect_ok(*reply); !ok) return std::unexpected(ok.error());
        // A status of Ok carries no handle, so it is no answer to an open.
        return sftp_failure(kSftpBroken);
    }
    auto handle = reply->type == sftp::HandleReply ? parse_sftp_handle(reply->body) : std::nullopt;
    if (!handle) return sftp_failure(kSftpBroken);
    return std::move(*handle);
}

SftpOutcome<> SftpChannel::close_handle(const Handle& handle) { return simple(SftpRequest(sftp::Close).string(handle)); }

SftpOutcome<std::optional<SftpAttributes>> SftpChannel::lstat(const std::string& path) {
    auto reply = call(SftpRequest(sftp::Lstat).string(path));
    if (!reply) return std::unexpected(reply.error());
    if (reply->type == sftp::AttrsReply) {
        auto attributes = parse_sftp_attributes(reply->body);
        if (!attributes) return sftp_failure(kSftpBadPathReply);
        return std::optional(*attributes);
    }
    const auto status = reply->type == sftp::StatusReply ? parse_sftp_status(reply->body) : std::nullopt;
    if (!status || status->code == sftp::Ok) return sftp_failure(kSftpBadPathReply);
    // A missing file is a result here, not a failure: callers get an empty optional and decide
    // themselves.
    if (status->code == sftp::NoSuchFile) return std::optional<SftpAttributes>();
    return std::unexpected(sftp_status_failure(status->code));
}

SftpOutcome<std::string> SftpChannel::realpath(const std::string& path) {
    auto reply = call(SftpRequest(sftp::Realpath).string(path));
    if (!reply) return std::unexpected(reply.error());
    if (reply->type == sftp::StatusReply) {
        if (auto ok = expect_ok(*reply); !ok) return std::unexpected(ok.error());
        return sftp_failure(kSftpBadPathReply);
    }
    auto names = reply->type == sftp::NameReply ? parse_sftp_names(reply->body) : std::nullopt;
    // The answer must be exactly one path, and it has to pass the same check as other remote paths
    // before anything is built on it.
    if (!names || names->size() != 1 || invalid_remote_path((*names)[0].name)) return sftp_failure(kSftpBadPathReply);
    return std::move((*names)[0].name);
}

// atomic_replace needs a server that announced posix-rename; the callers check that before they
// ask for it.
SftpOutcome<> SftpChannel::rename(const std::string& from, const std::string& to, bool atomic_replace) {
    constexpr const char* kBadRename = "SFTP: Ungültige Umbenennungsantwort.";
    if (atomic_replace)
        return simple(SftpRequest(sftp::Extended).string("posix-rename@openssh.com").string(from).string(to),
                      kBadRename);
    return simple(SftpRequest(sftp::Rename).string(from).string(to), kBadRename);
}

// A server that answers with anything but readable limits is no failure: the lengths stay at
// kSftpChunk.
SftpOutcome<> SftpChannel::learn_limits() {
    auto reply = call(SftpRequest(sftp::Extended).string("limits@openssh.com"));
    if (!reply) return std::unexpected(reply.error());
    const auto limits = reply->type == sftp::ExtendedReply ? parse_sftp_server_limits(reply->body) : std::nullopt;
    if (!limits) return {};  // keep the lengths every server takes
    // A write request carries its handle and offset beside the data.
    constexpr std::uint64_t kWriteHeader = 1024;
    // A limit of 0 stands for none announced, so the wanted length is kept.
    const auto within = [](std::uint64_t limit, std::uint64_t length) { return limit == 0 ? length : std::min(limit, length); };
    std::uint64_t write = within(limits->write_length, kSftpLargestChunk);
    // The whole packet must fit: 262144 bytes leave 261120 for data, and 34000 leave 32976. A
    // packet length of 1024 or less gives 0, which the check below passes over.
    if (limits->packet_length != 0)
        write = std::min(write, limits->packet_length > kWriteHeader ? limits->packet_length - kWriteHeader : 0);
    const std::uint64_t read = within(limits->read_length, kSftpLargestChunk);
    // Lengths of nothing would move nothing: then the usual ones.
    if (read != 0) read_length_ = read;
    if (write != 0) write_length_ = write;
    return {};
}

}  // namespace kelvara
