#include "remote/sftp_task.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <ranges>
#include <set>
#include <thread>

#include "platform/local_files.hpp"
#include "platform/thread_name.hpp"
#include "remote/sftp_paths.hpp"
#include "platform/uuid.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
using platform::LocalFile;

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kInFlight = 16;  // 1 MiB on its way keeps loopback and long links busy
constexpr std::size_t kLocalBlock = 1024 * 1024;  // one local step reads or writes this much
constexpr std::size_t kMaxListingEntries = 10000;
constexpr std::size_t kMaxListingBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxListingBatches = 10001;
constexpr std::size_t kProgressReserve = 17;  // room kept for the events that matter more

constexpr const char* kBroken = "SFTP: Verbindung oder Protokoll fehlerhaft.";
constexpr const char* kTimedOut = "SFTP: Zeitüberschreitung.";
constexpr const char* kJobTimedOut =
    "SFTP nach 30 Sekunden abgebrochen. Bitte neu verbinden; eine Upload-Temporärdatei kann auf dem Server zurückbleiben.";
constexpr const char* kLocalTimedOut = "Lokaler Dateizugriff nach 30 Sekunden ohne Abschluss abgebrochen.";
constexpr const char* kBadPathReply = "SFTP: Ungültige Pfadantwort.";
constexpr const char* kBadListing = "SFTP: Ungültige oder zu große Verzeichnisliste.";
constexpr const char* kTooBig = "Datei ist zu groß.";

// Why a job ended: the message for the error line (empty when the task was stopped) and
// whether the SFTP task ends with it.
struct Failure {
    std::string message;
    bool ends_task = false;
};
template <class T = void>
using Outcome = std::expected<T, Failure>;
std::unexpected<Failure> failure(std::string message, bool ends_task = false) {
    return std::unexpected(Failure{std::move(message), ends_task});
}

Failure status_failure(std::uint32_t code) {
    switch (code) {
        case sftp::NoSuchFile: return {"SFTP: Datei oder Ordner wurde nicht gefunden."};
        case sftp::PermissionDenied: return {"SFTP: Zugriff verweigert."};
        case sftp::Unsupported: return {"SFTP: Diese Aktion wird vom Server nicht unterstützt."};
        default: return {"SFTP: Aktion fehlgeschlagen. Ziel, Berechtigungen und vorhandene Dateien prüfen."};
    }
}

// Local file steps run here, one at a time, so that a step that hangs (a stalled network
// mount) can be given up after its limit. A step must own everything it touches: an abandoned
// step may finish after the task is gone.
class LocalSteps {
public:
    LocalSteps() {
        std::thread([state = state_] {
            platform::set_current_thread_name("klv-sftp-local");
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->wake.wait(lock, [&] { return state->job || state->quit; });
                if (state->quit) return;
                auto job = std::move(state->job);
                state->job = nullptr;
                lock.unlock();
                job();
                lock.lock();
            }
        }).detach();
    }
    ~LocalSteps() {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        state_->job = nullptr;  // a step never started holds the state: the cycle must go
        state_->wake.notify_all();
    }
    LocalSteps(const LocalSteps&) = delete;
    LocalSteps& operator=(const LocalSteps&) = delete;

    template <class F>
    Outcome<std::invoke_result_t<F>> run(F step, const RemoteClock& now, std::chrono::steady_clock::duration limit,
                                         const std::stop_token& stop) {
        using T = std::invoke_result_t<F>;
        auto result = std::make_shared<std::optional<T>>();
        const Instant deadline = now() + limit;
        std::unique_lock lock(state_->mutex);
        state_->job = [step = std::move(step), result, state = state_]() mutable {
            T value = step();
            std::lock_guard done(state->mutex);
            result->emplace(std::move(value));
            state->wake.notify_all();
        };
        state_->wake.notify_all();
        // The clock may be a test's: look at it at least every 100 ms.
        while (!result->has_value()) {
            if (stop.stop_requested()) return failure("", true);
            if (now() >= deadline) return failure(kLocalTimedOut, true);
            state_->wake.wait_for(lock, 100ms);
        }
        return std::move(**result);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> job;
        bool quit = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SftpTask {
public:
    SftpTask(SftpTaskSetup setup, std::stop_token stop) : setup_(std::move(setup)), stop_(std::move(stop)) {
        ::fcntl(setup_.stream, F_SETFL, ::fcntl(setup_.stream, F_GETFL) | O_NONBLOCK);
    }
    ~SftpTask() { ::close(setup_.stream); }
    SftpTask(const SftpTask&) = delete;
    SftpTask& operator=(const SftpTask&) = delete;

    void run() {
        while (!stop_.stop_requested()) {
            auto job = setup_.jobs.receive_for(200ms);
            if (!job) {
                if (setup_.jobs.disconnected()) return;
                continue;
            }
            const bool transfer = std::holds_alternative<Upload>(*job) || std::holds_alternative<Download>(*job);
            job_deadline_ = transfer ? std::nullopt : std::optional(now() + setup_.limits.job);
            auto done = std::visit([this](const auto& j) { return perform(j); }, *job);
            job_deadline_.reset();
            // Replies still owed to the failed job are skipped when they come.
            for (const auto& [id, sent] : in_flight_) ignored_.insert(id);
            in_flight_.clear();
            send_owed();
            if (done) {
                if (!done->empty()) emit(OperationDone{*done});
                continue;
            }
            if (done.error().message.empty()) return;  // stopped
            emit(SessionError{done.error().message});
            if (done.error().ends_task) return;
        }
    }

private:
    Instant now() const { return setup_.now(); }

    // Queues an event, waiting for room while the interface is there.
    bool emit(RemoteEvent event) {
        while (setup_.events.full()) {
            if (stop_.stop_requested() || !setup_.events.receiver_alive()) return false;
            std::this_thread::sleep_for(20ms);
        }
        if (setup_.events.try_send(std::move(event))) return false;
        if (setup_.on_event) setup_.on_event();
        return true;
    }

    void progress(const char* label, std::uint64_t done, std::uint64_t total) {
        if (setup_.events.room() < kProgressReserve) return;  // never worth waiting for
        emit(Progress{label, done, total});
    }

    template <class F>
    auto local(F step) {
        return steps_.run(std::move(step), setup_.now, setup_.limits.local_step, stop_);
    }

    // ---- the byte stream -------------------------------------------------------------------

    std::uint32_t send(SftpRequest& request) {
        const std::uint32_t id = next_id_++;
        auto packet = std::move(request).finish(id);
        out_.insert(out_.end(), packet.begin(), packet.end());
        in_flight_.emplace(id, now());
        write_some();
        return id;
    }

    // A request whose reply nobody waits for (closing what a failed job left open).
    void send_and_forget(SftpRequest& request) {
        const std::uint32_t id = send(request);
        in_flight_.erase(id);
        ignored_.insert(id);
    }

    bool write_some() {
        while (out_start_ < out_.size()) {
            // A stream whose other end is gone must fail the write, not kill the program.
            const ssize_t n = ::send(setup_.stream, out_.data() + out_start_, out_.size() - out_start_, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // What went out is dropped, so the queue stays as long as what is still owed.
                if (out_start_ > out_.size() / 2) {
                    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_start_));
                    out_start_ = 0;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            out_start_ += static_cast<std::size_t>(n);
        }
        out_.clear();
        out_start_ = 0;
        return true;
    }

    // What a job leaves queued (a failed one's close and removal) goes out before the task waits
    // for the next job; the replies are skipped when they come.
    void send_owed() {
        const Instant deadline = now() + setup_.limits.request;
        while (!out_.empty() && !stop_.stop_requested() && now() < deadline) {
            pollfd fd{setup_.stream, POLLIN | POLLOUT, 0};
            if (::poll(&fd, 1, 100) < 0 && errno != EINTR) return;
            if ((fd.revents & POLLOUT) && !write_some()) return;
            if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
                // The server may wait for room for its replies before it reads on.
                std::uint8_t buffer[kChunk + 1024];
                const ssize_t n = ::read(setup_.stream, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
                if (n > 0) framer_.feed({buffer, static_cast<std::size_t>(n)});
                while (auto reply = framer_.next()) ignored_.erase(reply->id);
            }
        }
    }

    // The next reply to a request in flight, sending what is queued meanwhile.
    Outcome<SftpReply> receive() {
        for (;;) {
            if (auto reply = framer_.next()) {
                if (in_flight_.erase(reply->id)) return std::move(*reply);
                if (ignored_.erase(reply->id)) continue;
                return failure(kBroken, true);  // a reply to nothing we asked: the stream is not ours to trust
            }
            if (framer_.malformed()) return failure(kBroken, true);
            if (in_flight_.empty()) return failure(kBroken);
            Instant deadline = std::ranges::min(in_flight_ | std::views::values) + setup_.limits.request;
            const bool job_limit = job_deadline_ && *job_deadline_ <= deadline;
            if (job_limit) deadline = *job_deadline_;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
            if (left.count() <= 0) return failure(job_limit ? kJobTimedOut : kTimedOut, true);
            if (stop_.stop_requested()) return failure("", true);

            pollfd fd{setup_.stream, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
            // The clock may be a test's: look at it again at least every 100 ms.
            const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
            if (ready < 0 && errno != EINTR) return failure(kBroken, true);
            if (ready <= 0) continue;
            if ((fd.revents & POLLOUT) && !write_some()) return failure(kBroken, true);
            if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
                std::uint8_t buffer[kChunk + 1024];
                const ssize_t n = ::read(setup_.stream, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) return failure(kBroken, true);  // the channel is gone
                framer_.feed({buffer, static_cast<std::size_t>(n)});
            }
        }
    }

    Outcome<SftpReply> call(SftpRequest& request) {
        const std::uint32_t id = send(request);
        auto reply = receive();
        if (reply && reply->id != id) return failure(kBroken);
        return reply;
    }

    // ---- typed requests --------------------------------------------------------------------

    static Outcome<> expect_ok(const SftpReply& reply, const char* wrong_kind = kBroken) {
        if (reply.type != sftp::StatusReply) return failure(wrong_kind);
        const auto status = parse_sftp_status(reply.body);
        if (!status) return failure(wrong_kind);
        if (status->code != sftp::Ok) return std::unexpected(status_failure(status->code));
        return {};
    }

    Outcome<> simple(SftpRequest& request, const char* wrong_kind = kBroken) {
        auto reply = call(request);
        if (!reply) return std::unexpected(reply.error());
        return expect_ok(*reply, wrong_kind);
    }

    using Handle = std::vector<std::uint8_t>;

    Outcome<Handle> open_handle(SftpRequest& request) {
        auto reply = call(request);
        if (!reply) return std::unexpected(reply.error());
        if (reply->type == sftp::StatusReply) {
            if (auto ok = expect_ok(*reply); !ok) return std::unexpected(ok.error());
            return failure(kBroken);
        }
        auto handle = reply->type == sftp::HandleReply ? parse_sftp_handle(reply->body) : std::nullopt;
        if (!handle) return failure(kBroken);
        return std::move(*handle);
    }

    Outcome<> close_handle(const Handle& handle) { return simple(SftpRequest(sftp::Close).string(handle)); }

    // A failed job still closes what it opened, unless the task ends anyway.
    template <class T>
    Outcome<T> closing(const Handle& handle, Outcome<T> outcome) {
        if (!outcome && !outcome.error().ends_task) send_and_forget(SftpRequest(sftp::Close).string(handle));
        return outcome;
    }

    // Attributes of `path` without following a final link; nothing when it does not exist.
    Outcome<std::optional<SftpAttributes>> lstat(const std::string& path) {
        auto reply = call(SftpRequest(sftp::Lstat).string(path));
        if (!reply) return std::unexpected(reply.error());
        if (reply->type == sftp::AttrsReply) {
            auto attributes = parse_sftp_attributes(reply->body);
            if (!attributes) return failure(kBadPathReply);
            return std::optional(*attributes);
        }
        const auto status = reply->type == sftp::StatusReply ? parse_sftp_status(reply->body) : std::nullopt;
        if (!status || status->code == sftp::Ok) return failure(kBadPathReply);
        if (status->code == sftp::NoSuchFile) return std::optional<SftpAttributes>();
        return std::unexpected(status_failure(status->code));
    }

    Outcome<std::string> realpath(const std::string& path) {
        auto reply = call(SftpRequest(sftp::Realpath).string(path));
        if (!reply) return std::unexpected(reply.error());
        if (reply->type == sftp::StatusReply) {
            if (auto ok = expect_ok(*reply); !ok) return std::unexpected(ok.error());
            return failure(kBadPathReply);
        }
        auto names = reply->type == sftp::NameReply ? parse_sftp_names(reply->body) : std::nullopt;
        if (!names || names->size() != 1 || invalid_remote_path((*names)[0].name)) return failure(kBadPathReply);
        return std::move((*names)[0].name);
    }

    Outcome<> rename(const std::string& from, const std::string& to, bool atomic_replace) {
        constexpr const char* kBadRename = "SFTP: Ungültige Umbenennungsantwort.";
        if (atomic_replace)
            return simple(SftpRequest(sftp::Extended).string("posix-rename@openssh.com").string(from).string(to),
                          kBadRename);
        return simple(SftpRequest(sftp::Rename).string(from).string(to), kBadRename);
    }

    // ---- jobs: each gives its completion message ------------------------------------------

    Outcome<std::string> perform(const ListDir& job) {
        auto folder = realpath(job.path);
        if (!folder) return std::unexpected(folder.error());
        auto handle = open_handle(SftpRequest(sftp::Opendir).string(*folder));
        if (!handle) return std::unexpected(handle.error());
        auto entries = closing(*handle, read_folder(*handle, *folder));
        if (!entries) return std::unexpected(entries.error());
        if (auto closed = close_handle(*handle); !closed) return std::unexpected(closed.error());
        std::ranges::sort(*entries, [](const RemoteEntry& a, const RemoteEntry& b) {
            if (a.is_folder != b.is_folder) return a.is_folder;
            return ascii_lower(a.name) < ascii_lower(b.name);
        });
        emit(Listing{std::move(*folder), std::move(*entries)});
        return std::string();
    }

    Outcome<std::vector<RemoteEntry>> read_folder(const Handle& handle, const std::string& folder) {
        std::vector<RemoteEntry> entries;
        std::size_t bytes = 0;
        for (std::size_t batches = 0;;) {
            auto reply = call(SftpRequest(sftp::Readdir).string(handle));
            if (!reply) return std::unexpected(reply.error());
            if (reply->type == sftp::StatusReply) {
                const auto status = parse_sftp_status(reply->body);
                if (!status || status->code == sftp::Ok) return failure(kBadListing);
                if (status->code == sftp::Eof) return entries;
                return std::unexpected(status_failure(status->code));
            }
            auto names = reply->type == sftp::NameReply ? parse_sftp_names(reply->body) : std::nullopt;
            if (!names || ++batches > kMaxListingBatches) return failure(kBadListing);
            for (auto& [name, attributes] : *names) {
                if (name == "." || name == "..") continue;
                if (!is_safe_server_name(folder, name)) return failure(kUnsafeServerName);
                std::string path = remote_join(folder, name);
                bytes += name.size() + path.size();
                if (entries.size() == kMaxListingEntries || bytes > kMaxListingBytes)
                    return failure("SFTP: Verzeichnis überschreitet die Grenze von 10.000 Einträgen oder 4 MiB Namen.");
                entries.push_back({std::move(name), std::move(path), attributes.size.value_or(0),
                                   attributes.permissions.value_or(0), attributes.mtime.value_or(0),
                                   attributes.is_folder(), attributes.is_link()});
            }
        }
    }

    Outcome<std::string> perform(const MakeDir& job) {
        if (auto done = simple(SftpRequest(sftp::Mkdir).string(job.path).no_attributes()); !done)
            return std::unexpected(done.error());
        return std::string("Ordner erstellen");
    }

    Outcome<std::string> perform(const RemoveFile& job) {
        if (auto done = simple(SftpRequest(sftp::Remove).string(job.path)); !done) return std::unexpected(done.error());
        return std::string("Datei löschen");
    }

    Outcome<std::string> perform(const RemoveDir& job) {
        if (auto done = simple(SftpRequest(sftp::Rmdir).string(job.path)); !done) return std::unexpected(done.error());
        return std::string("Leeren Ordner löschen");
    }

    Outcome<std::string> perform(const Rename& job) {
        if (job.overwrite && !setup_.extensions.posix_rename)
            return failure("Der Server unterstützt kein atomares Überschreiben (posix-rename). Bitte einen neuen Namen verwenden.");
        if (auto done = rename(job.from, job.to, job.overwrite); !done) return std::unexpected(done.error());
        return std::string("Umbenennen");
    }

    Outcome<std::string> perform(const Upload& job) {
        // 1. The local file: a regular file, opened without following a link.
        using Opened = std::expected<std::pair<std::shared_ptr<LocalFile>, platform::LocalFileInfo>, std::string>;
        auto opened = local([path = job.local]() -> Opened {
            auto file = LocalFile::open_for_reading(path);
            if (!file) {
                if (file.error() == ELOOP) return std::unexpected("Upload unterstützt ausschließlich reguläre Dateien, keine Verknüpfungen.");
                return std::unexpected("Lokale Datei kann nicht gelesen werden.");
            }
            auto info = file->info();
            if (info && !info->regular) return std::unexpected("Upload unterstützt ausschließlich reguläre Dateien.");
            if (!info) return std::unexpected("Lokale Dateigröße konnte nicht gelesen werden.");
            return std::pair{std::make_shared<LocalFile>(std::move(*file)), *info};
        });
        if (!opened) return std::unexpected(opened.error());
        if (!*opened) return failure(opened->error());
        const auto [source, before] = std::move(**opened);

        // 2. The target: replaced only when allowed, and then only atomically.
        auto existing = lstat(job.remote);
        if (!existing) return std::unexpected(existing.error());
        const bool replacing = existing->has_value();
        if (replacing && !job.overwrite) return failure("Zieldatei existiert bereits. Überschreiben wurde nicht freigegeben.");
        if (replacing && !setup_.extensions.posix_rename)
            return failure("Server unterstützt kein atomares Überschreiben. Bitte einen neuen Dateinamen verwenden.");

        // 3. Copy into a temporary file beside the target.
        auto uuid = new_uuid();
        if (!uuid) return failure(kBroken);
        const std::string temp = remote_join(remote_parent(job.remote), ".orvens-upload-" + *uuid + ".tmp");
        auto handle = open_handle(SftpRequest(sftp::Open)
                                      .string(temp)
                                      .u32(sftp::OpenWrite | sftp::OpenCreate | sftp::OpenExclusive)
                                      .no_attributes());
        if (!handle) return std::unexpected(handle.error());
        auto copied = closing(*handle, copy_up(*handle, source, before));
        if (copied) copied = closing(*handle, finish_upload(*handle));
        if (copied) copied = rename(temp, job.remote, replacing);
        if (!copied) {
            if (!copied.error().ends_task) send_and_forget(SftpRequest(sftp::Remove).string(temp));
            return std::unexpected(copied.error());
        }
        return std::string("Upload");
    }

    Outcome<> copy_up(const Handle& handle, const std::shared_ptr<LocalFile>& source,
                      const platform::LocalFileInfo& before) {
        constexpr const char* kChangedOrShort =
            "Lokale Datei hat sich während des Uploads verändert oder wurde unvollständig gelesen.";
        std::map<std::uint32_t, std::size_t> writes;  // request id → bytes
        std::uint64_t read_offset = 0, sent = 0, acknowledged = 0;
        std::vector<std::uint8_t> block;  // read from disk, sent from `used` on
        std::size_t used = 0;
        bool read_all = false;
        while (!read_all || used < block.size() || !writes.empty()) {
            while (writes.size() < kInFlight && (used < block.size() || !read_all)) {
                if (used == block.size()) {
                    auto read = local([source, read_offset]() -> std::optional<std::vector<std::uint8_t>> {
                        std::vector<std::uint8_t> bytes(kLocalBlock);
                        auto n = source->read_at(bytes, read_offset);
                        if (!n) return std::nullopt;
                        bytes.resize(*n);
                        return bytes;
                    });
                    if (!read) return std::unexpected(read.error());
                    if (!*read) return failure("Lokale Datei konnte nicht vollständig gelesen werden.");
                    if ((*read)->empty()) {
                        if (read_offset != before.size) return failure(kChangedOrShort);
                        read_all = true;
                        break;
                    }
                    std::uint64_t end = 0;
                    if (__builtin_add_overflow(read_offset, (*read)->size(), &end)) return failure(kTooBig);
                    if (end > before.size) return failure(kChangedOrShort);  // it grew
                    block = std::move(**read);
                    used = 0;
                    read_offset = end;
                }
                const auto piece = std::span(block).subspan(used, std::min(kChunk, block.size() - used));
                writes.emplace(send(SftpRequest(sftp::Write).string(handle).u64(sent).string(piece)), piece.size());
                used += piece.size();
                sent += piece.size();
            }
            if (writes.empty()) break;
            auto reply = receive();
            if (!reply) return std::unexpected(reply.error());
            const auto write = writes.find(reply->id);
            if (write == writes.end()) return failure(kBroken);
            if (auto ok = expect_ok(*reply); !ok) return ok;
            acknowledged += write->second;
            writes.erase(write);
            progress("Upload", acknowledged, before.size);
        }
        auto after = local([source] { return source->info(); });
        if (!after) return std::unexpected(after.error());
        if (!*after || (*after)->size != before.size || (*after)->modified_ns != before.modified_ns)
            return failure("Lokale Datei hat sich während des Uploads verändert.");
        return {};
    }

    // 4. Onto the server's disk, then closed.
    Outcome<> finish_upload(const Handle& handle) {
        if (setup_.extensions.fsync) {
            if (auto synced = simple(SftpRequest(sftp::Extended).string("fsync@openssh.com").string(handle)); !synced)
                return synced;
        }
        return close_handle(handle);
    }

    Outcome<std::string> perform(const Download& job) {
        // 1. The source: a regular file of known size.
        auto source = lstat(job.remote);
        if (!source) return std::unexpected(source.error());
        if (!*source || !(*source)->is_regular() || !(*source)->size)
            return failure(source->has_value() ? "Download unterstützt ausschließlich reguläre Dateien."
                                               : "SFTP: Datei oder Ordner wurde nicht gefunden.");
        const std::uint64_t size = *(*source)->size;
        if (size > std::numeric_limits<std::uint64_t>::max() - kChunk) return failure(kTooBig);

        // 2. The local target is replaced only when allowed.
        const std::filesystem::path target(job.local);
        auto taken = local([target] { return platform::local_name_taken(target); });
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return failure("Lokale Zieldatei konnte nicht geprüft werden.");
        if (**taken && !job.overwrite)
            return failure("Lokale Zieldatei existiert bereits. Überschreiben wurde nicht freigegeben.");

        // 3. A temporary file beside it, which only a finished download replaces the target with.
        auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        auto created = local([folder] { return LocalFile::create_new(folder, ".orvens-download-"); });
        if (!created) return std::unexpected(created.error());
        if (!*created) return failure("Lokale Temporärdatei konnte nicht erstellt werden.");
        auto temp_file = std::make_shared<LocalFile>(std::move((*created)->first));
        const std::filesystem::path temp = std::move((*created)->second);

        auto done = copy_down(job.remote, size, temp_file);
        if (done) done = keep_download(temp_file, temp, target, job.overwrite);
        if (!done && done.error().message != kLocalTimedOut) {
            // Whatever happened, the target is untouched and nothing half-written stays.
            (void)local([temp, temp_file] {
                (void)temp_file->close();
                return ::unlink(temp.c_str());
            });
        }
        if (!done) return std::unexpected(done.error());
        return std::string("Download");
    }

    // 4. Pipelined reads; the read at the reported end must find the end there.
    Outcome<> copy_down(const std::string& remote, std::uint64_t size, const std::shared_ptr<LocalFile>& temp_file) {
        auto handle = open_handle(SftpRequest(sftp::Open).string(remote).u32(sftp::OpenRead).no_attributes());
        if (!handle) return std::unexpected(handle.error());
        auto copied = closing(*handle, read_into(*handle, size, temp_file));
        if (!copied) return copied;
        return close_handle(*handle);
    }

    Outcome<> read_into(const Handle& handle, std::uint64_t size, const std::shared_ptr<LocalFile>& temp_file) {
        constexpr const char* kChanged =
            "SFTP-Datei hat sich während des Downloads verändert oder wurde unvollständig übertragen.";
        struct Range {
            std::uint64_t offset;
            std::uint32_t length;
        };
        std::map<std::uint32_t, Range> reads;
        const auto ask = [&](std::uint64_t offset, std::uint32_t length) {
            reads.emplace(send(SftpRequest(sftp::Read).string(handle).u64(offset).u32(length)), Range{offset, length});
        };
        std::uint64_t next = 0, received = 0;
        bool end_asked = false;
        auto pending = std::make_shared<std::vector<std::uint8_t>>();
        std::uint64_t pending_at = 0;
        const auto flush = [&]() -> Outcome<> {
            if (pending->empty()) return {};
            auto bytes = std::exchange(pending, std::make_shared<std::vector<std::uint8_t>>());
            auto written = local([temp_file, bytes, at = pending_at] { return temp_file->write_at(*bytes, at); });
            if (!written) return std::unexpected(written.error());
            if (!*written) return failure("Lokale Datei konnte nicht geschrieben werden.");
            pending_at += bytes->size();
            return {};
        };
        for (;;) {
            while (!end_asked && reads.size() < kInFlight) {
                if (next == size) {
                    ask(size, kChunk);
                    end_asked = true;
                } else {
                    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, size - next));
                    ask(next, length);
                    next += length;
                }
            }
            if (reads.empty()) break;
            auto reply = receive();
            if (!reply) return std::unexpected(reply.error());
            const auto found = reads.find(reply->id);
            if (found == reads.end()) return failure(kBroken);
            const Range range = found->second;
            reads.erase(found);
            if (reply->type == sftp::StatusReply) {
                const auto status = parse_sftp_status(reply->body);
                if (!status || status->code == sftp::Ok) return failure(kBroken);
                if (status->code != sftp::Eof) return std::unexpected(status_failure(status->code));
                if (range.offset < size) return failure(kChanged);
                continue;  // the end is where the server said
            }
            const auto data = reply->type == sftp::DataReply ? parse_sftp_data(reply->body) : std::nullopt;
            if (!data || data->empty() || data->size() > range.length)
                return failure("SFTP: Ungültige Dateidaten vom Server.");
            if (range.offset + data->size() > size)
                return failure("SFTP-Datei überschreitet die vom Server gemeldete Dateigröße.");
            // Contiguous pieces go to disk together, a block per local step.
            if (range.offset != pending_at + pending->size() || pending->size() >= kLocalBlock) {
                if (auto written = flush(); !written) return written;
                pending_at = range.offset;
            }
            pending->insert(pending->end(), data->begin(), data->end());
            received += data->size();
            // A short reply: the server gives the rest when asked again.
            if (data->size() < range.length)
                ask(range.offset + data->size(), static_cast<std::uint32_t>(range.length - data->size()));
            progress("Download", received, size);
        }
        if (auto written = flush(); !written) return written;
        if (received != size) return failure(kChanged);
        return {};
    }

    // 5. and 6. On disk, then in place.
    Outcome<> keep_download(const std::shared_ptr<LocalFile>& temp_file, const std::filesystem::path& temp,
                            const std::filesystem::path& target, bool overwrite) {
        auto kept = local([temp_file, temp, target, overwrite]() -> std::optional<std::string> {
            if (!temp_file->sync()) return "Lokale Datei konnte nicht sicher gespeichert werden.";
            if (!temp_file->close()) return "Lokale Datei konnte nicht vollständig geschrieben werden.";
            if (!platform::move_into_place(temp, target, overwrite ? platform::Replace::Yes : platform::Replace::No))
                return "Download konnte nicht übernommen werden; vorhandene Zieldatei und Berechtigungen prüfen.";
            return std::nullopt;
        });
        if (!kept) return std::unexpected(kept.error());
        if (*kept) return failure(**kept);
        return {};
    }

    SftpTaskSetup setup_;
    std::stop_token stop_;
    LocalSteps steps_;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, Instant> in_flight_;  // request id → when it was sent
    std::set<std::uint32_t> ignored_;             // replies owed to jobs that ended
    std::optional<Instant> job_deadline_;
    std::vector<std::uint8_t> out_;
    std::size_t out_start_ = 0;
    SftpFramer framer_;
};

}  // namespace

void run_sftp_task(SftpTaskSetup setup, std::stop_token stop) {
    platform::set_current_thread_name("klv-sftp");
    SftpTask task(std::move(setup), std::move(stop));
    task.run();
}

}  // namespace kelvara
