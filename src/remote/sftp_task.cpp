/*
 * Runs file jobs one after another on an SFTP session and reports their results as events.
 * SftpTask::run takes a job from the queue, performs it through the channel and then ends it
 * there, whatever the outcome. Local file access goes through LocalSteps, a second thread whose
 * steps can be given up when they hang. Uploads and downloads keep many requests in flight,
 * overlap disk and network work, and write to a temporary file that is renamed at the end. A
 * failure with an empty message means the task was stopped; one with ends_task finishes the loop.
 */
#include "remote/sftp_task.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>
#include <set>
#include <thread>

#include "platform/local_files.hpp"
#include "platform/thread_name.hpp"
#include "remote/sftp_channel.hpp"
#include "remote/sftp_paths.hpp"
#include "platform/uuid.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
using platform::LocalFile;

constexpr std::size_t kInFlight = kSftpRequestsInFlight;
constexpr std::size_t kLocalBlock = 1024 * 1024;  // one local step writes about this much
constexpr std::size_t kMaxListingEntries = 10000;
// Counts each entry's name and its full path, as both are kept.
constexpr std::size_t kMaxListingBytes = 4 * 1024 * 1024;
// Bounds the number of replies even when they bring no usable entries; 10,000 entries sent one per
// reply still fit.
constexpr std::size_t kMaxListingBatches = 10001;
constexpr std::size_t kProgressReserve = 17;  // room kept for the events that matter more

constexpr const char* kLocalTimedOut = "Lokaler Dateizugriff nach 30 Sekunden ohne Abschluss abgebrochen.";
constexpr const char* kBadListing = "SFTP: Ungültige oder zu große Verzeichnisliste.";
constexpr const char* kTooBig = "Datei ist zu groß.";

// Local file steps run here, one at a time, so that a step that hangs (a stalled network
// mount) can be given up after its limit. A step must own everything it touches: an abandoned
// step may finish after the task is gone.
class LocalSteps {
public:
    LocalSteps() {
        // Detached because a step that hangs could not be joined. The thread holds its own share
        // of the state, which therefore outlives this object if need be.
        std::thread([state = state_] {
            platform::set_current_thread_name("klv-sftp-local");
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->wake.wait(lock, [&] { return state->job || state->quit; });
                // A request to quit goes before a waiting step.
                if (state->quit) return;
                auto job = std::move(state->job);
                // A moved-from std::function may still hold something; without the reset the next
                // wait could take it for a new step.
                state->job = nullptr;
                // The step runs without the lock: finish must be able to watch the clock
                // meanwhile, and the step takes the same mutex itself to hand over its result.
                lock.unlock();
                job();
                lock.lock();
            }
        }).detach();
    }
    // Does not wait for a step under way. The mutex is free while a step runs, so even a hanging
    // one does not hold this up.
    ~LocalSteps() {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        state_->job = nullptr;  // a step never started holds the state: the cycle must go
        state_->wake.notify_all();
    }
    LocalSteps(const LocalSteps&) = delete;
    LocalSteps& operator=(const LocalSteps&) = delete;

    // A step under way; finish() gives its result.
    template <class T>
    struct Started {
        // Empty until the step is done. It is shared with the step, so one that was given up still
        // has a place to write to.
        std::shared_ptr<std::optional<T>> result;
        Instant deadline;
    };

    // Starts `step` and returns at once, so the caller works on meanwhile. Only one step is
    // under way at a time: finish it before starting the next.
    template <class F>
    Started<std::invoke_result_t<F>> start(F step, const RemoteClock& now, std::chrono::steady_clock::duration limit) {
        using T = std::invoke_result_t<F>;
        auto result = std::make_shared<std::optional<T>>();
        std::lock_guard lock(state_->mutex);
        // The work is done before the mutex is taken; only handing over the value is guarded.
        state_->job = [step = std::move(step), result, state = state_]() mutable {
            T value = step();
            std::lock_guard done(state->mutex);
            result->emplace(std::move(value));
            state->wake.notify_all();
        };
        state_->wake.notify_all();
        // The limit runs from here, so what the caller does before finish counts against it.
        return {std::move(result), now() + limit};
    }

    // The result is looked for first, so a step that is done counts even when its deadline has
    // passed or a stop has been requested. The value is moved out, so each step can be finished
    // once.
    template <class T>
    SftpOutcome<T> finish(const Started<T>& started, const RemoteClock& now, const std::stop_token& stop) {
        std::unique_lock lock(state_->mutex);
        // The clock may be a test's: look at it at least every 100 ms.
        while (!started.result->has_value()) {
            if (stop.stop_requested()) return sftp_failure("", true);
            // This ends the task, because the only thread for local steps is still busy with the
            // one given up.
            if (now() >= started.deadline) return sftp_failure(kLocalTimedOut, true);
            state_->wake.wait_for(lock, 100ms);
        }
        return std::move(**started.result);
    }

    template <class F>
    SftpOutcome<std::invoke_result_t<F>> run(F step, const RemoteClock& now, std::chrono::steady_clock::duration limit,
                                         const std::stop_token& stop) {
        return finish(start(std::move(step), now, limit), now, stop);
    }

private:
    // The mutex guards the fields here and also the results of the steps. The worker and finish
    // wait on the same condition, which is why notify_all is used.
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
    SftpTask(SftpTaskSetup setup, std::stop_token stop)
        : setup_(std::move(setup)), stop_(stop), channel_(setup_.stream, setup_.now, setup_.limits.request, stop) {}
    SftpTask(const SftpTask&) = delete;
    SftpTask& operator=(const SftpTask&) = delete;

    void run() {
        // The limits are learned before the first job, since transfers take their request lengths
        // from them.
        if (setup_.extensions.limits) {
            channel_.set_job_deadline(now() + setup_.limits.job);
            auto learned = channel_.learn_limits();
            channel_.end_job();
            if (!learned) {
                if (!learned.error().message.empty()) emit(SessionError{learned.error().message});
                return;
            }
        }
        while (!stop_.stop_requested()) {
            // The short wait lets a stop be noticed while no jobs come; the loop also ends when
            // the sending side of the queue is gone.
            auto job = setup_.jobs.receive_for(200ms);
            if (!job) {
                if (setup_.jobs.disconnected()) return;
                continue;
            }
            const bool transfer = std::holds_alternative<Upload>(*job) || std::holds_alternative<Download>(*job);
            // A transfer may take as long as its file needs, so it has no limit for the whole job.
            // Its single requests and local steps still have theirs.
            channel_.set_job_deadline(transfer ? std::nullopt : std::optional(now() + setup_.limits.job));
            auto done = std::visit([this](const auto& j) { return perform(j); }, *job);
            // Runs before the outcome is looked at, so that a failed job's queued close and
            // removal go out before the next job starts.
            channel_.end_job();
            if (done) {
                // A listing gives an empty message, because its Listing event has already told the
                // result.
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
        // Gives the event up when the task is stopped or the receiver is gone; otherwise waiting
        // here could last for good.
        while (setup_.events.full()) {
            if (stop_.stop_requested() || !setup_.events.receiver_alive()) return false;
            std::this_thread::sleep_for(20ms);
        }
        // A result that tests true is taken as not queued, so on_event is called only for an event
        // that went in.
        if (setup_.events.try_send(std::move(event))) return false;
        if (setup_.on_event) setup_.on_event();
        return true;
    }

    void progress(const char* label, std::uint64_t done, std::uint64_t total) {
        // With room for 17 events one is sent and 16 places stay free; with 16 it is dropped. A
        // dropped event loses little, as the next one carries the running total.
        if (setup_.events.room() < kProgressReserve) return;  // never worth waiting for
        emit(Progress{label, done, total});
    }

    // The step is run on the other thread and may outlive this call, so it must capture by value.
    template <class F>
    auto local(F step) {
        return steps_.run(std::move(step), setup_.now, setup_.limits.local_step, stop_);
    }

    // ---- jobs: each gives its completion message ------------------------------------------

    SftpOutcome<std::string> perform(const ListDir& job) {
        // The resolved path is what the entries' paths are built on, and it goes out with the
        // listing.
        auto folder = channel_.realpath(job.path);
        if (!folder) return std::unexpected(folder.error());
        auto handle = channel_.open_handle(SftpRequest(sftp::Opendir).string(*folder));
        if (!handle) return std::unexpected(handle.error());
        // On failure the handle is closed without waiting for the reply. On success the close
        // below is waited for and its status counts.
        auto entries = channel_.closing(*handle, read_folder(*handle, *folder));
        if (!entries) return std::unexpected(entries.error());
        if (auto closed = channel_.close_handle(*handle); !closed) return std::unexpected(closed.error());
        // Folders come first, then names without regard to ASCII case.
        std::ranges::sort(*entries, [](const RemoteEntry& a, const RemoteEntry& b) {
            if (a.is_folder != b.is_folder) return a.is_folder;
            return ascii_lower(a.name) < ascii_lower(b.name);
        });
        emit(Listing{std::move(*folder), std::move(*entries)});
        return std::string();
    }

    // Asks for batch after batch until the server reports the end of the folder. A single bad name
    // or a passed limit fails the whole listing, so a partial one is not shown.
    SftpOutcome<std::vector<RemoteEntry>> read_folder(const SftpChannel::Handle& handle, const std::string& folder) {
        std::vector<RemoteEntry> entries;
        std::size_t bytes = 0;
        for (std::size_t batches = 0;;) {
            auto reply = channel_.call(SftpRequest(sftp::Readdir).string(handle));
            if (!reply) return std::unexpected(reply.error());
            if (reply->type == sftp::StatusReply) {
                const auto status = parse_sftp_status(reply->body);
                // Ok is no answer to a read of a folder: it brings neither names nor the end.
                if (!status || status->code == sftp::Ok) return sftp_failure(kBadListing);
                if (status->code == sftp::Eof) return entries;
                return std::unexpected(sftp_status_failure(status->code));
            }
            auto names = reply->type == sftp::NameReply ? parse_sftp_names(reply->body) : std::nullopt;
            if (!names || ++batches > kMaxListingBatches) return sftp_failure(kBadListing);
            for (auto& [name, attributes] : *names) {
                // These two are normal in a listing and must be skipped before the name check,
                // which would refuse them.
                if (name == "." || name == "..") continue;
                if (!is_safe_server_name(folder, name)) return sftp_failure(kUnsafeServerName);
                std::string path = remote_join(folder, name);
                // "a.txt" in "/srv" counts 5 + 10 = 15 bytes. This has to come before the strings
                // are moved into the entry.
                bytes += name.size() + path.size();
                // Checked before adding, so exactly 10,000 entries are accepted and one more is an
                // error.
                if (entries.size() == kMaxListingEntries || bytes > kMaxListingBytes)
                    return sftp_failure("SFTP: Verzeichnis überschreitet die Grenze von 10.000 Einträgen oder 4 MiB Namen.");
                // Attributes the server left out are listed as 0.
                entries.push_back({std::move(name), std::move(path), attributes.size.value_or(0),
                                   attributes.permissions.value_or(0), attributes.mtime.value_or(0),
                                   attributes.is_folder(), attributes.is_link()});
            }
        }
    }

    SftpOutcome<std::string> perform(const MakeDir& job) {
        if (auto done = channel_.simple(SftpRequest(sftp::Mkdir).string(job.path).no_attributes()); !done)
            return std::unexpected(done.error());
        return std::string("Ordner erstellen");
    }

    SftpOutcome<std::string> perform(const RemoveFile& job) {
        if (auto done = channel_.simple(SftpRequest(sftp::Remove).string(job.path)); !done) return std::unexpected(done.error());
        return std::string("Datei löschen");
    }

    SftpOutcome<std::string> perform(const RemoveDir& job) {
        if (auto done = channel_.simple(SftpRequest(sftp::Rmdir).string(job.path)); !done) return std::unexpected(done.error());
        return std::string("Leeren Ordner löschen");
    }

    SftpOutcome<std::string> perform(const Rename& job) {
        // Refused before anything is sent: the plain rename request gives no way to ask for
        // replacing.
        if (job.overwrite && !setup_.extensions.posix_rename)
            return sftp_failure("Der Server unterstützt kein atomares Überschreiben (posix-rename). Bitte einen neuen Namen verwenden.");
        if (auto done = channel_.rename(job.from, job.to, job.overwrite); !done) return std::unexpected(done.error());
        return std::string("Umbenennen");
    }

    // The target name is not touched before the final rename, so a failure in an earlier step
    // leaves an existing file as it was.
    SftpOutcome<std::string> perform(const Upload& job) {
        // 1. The local file: a regular file, opened without following a link.
        using Opened = std::expected<std::pair<std::shared_ptr<LocalFile>, platform::LocalFileInfo>, std::string>;
        // Two layers of result: the outer one fails when the step timed out or the task was
        // stopped, the inner one tells what the step found.
        auto opened = local([path = job.local]() -> Opened {
            auto file = LocalFile::open_for_reading(path);
            if (!file) {
                // ELOOP is how an open that does not follow links reports that the name is one.
                if (file.error() == ELOOP) return std::unexpected("Upload unterstützt ausschließlich reguläre Dateien, keine Verknüpfungen.");
                return std::unexpected("Lokale Datei kann nicht gelesen werden.");
            }
            auto info = file->info();
            if (info && !info->regular) return std::unexpected("Upload unterstützt ausschließlich reguläre Dateien.");
            if (!info) return std::unexpected("Lokale Dateigröße konnte nicht gelesen werden.");
            return std::pair{std::make_shared<LocalFile>(std::move(*file)), *info};
        });
        if (!opened) return std::unexpected(opened.error());
        if (!*opened) return sftp_failure(opened->error());
        // before holds the size and modification time at the start; copy_up compares the file with
        // it at the end.
        const auto [source, before] = std::move(**opened);

        // 2. The target: replaced only when allowed, and then only atomically.
        auto existing = channel_.lstat(job.remote);
        if (!existing) return std::unexpected(existing.error());
        // Whether the target exists decides, not job.overwrite alone. With nothing to replace, the
        // plain rename is used, which by the protocol fails if a file of that name has appeared
        // meanwhile.
        const bool replacing = existing->has_value();
        if (replacing && !job.overwrite) return sftp_failure("Zieldatei existiert bereits. Überschreiben wurde nicht freigegeben.");
        if (replacing && !setup_.extensions.posix_rename)
            return sftp_failure("Server unterstützt kein atomares Überschreiben. Bitte einen neuen Dateinamen verwenden.");

        // 3. Copy into a temporary file beside the target.
        auto uuid = new_uuid();
        if (!uuid) return sftp_failure(kSftpBroken);
        // Lies in the target's folder, so the last step is a rename within one folder:
        // "/srv/a.txt" is first written as "/srv/.orvens-upload-", the UUID and ".tmp".
        const std::string temp = remote_join(remote_parent(job.remote), ".orvens-upload-" + *uuid + ".tmp");
        // Create with exclusive makes the server refuse a name that is already there instead of
        // writing into that file.
        auto handle = channel_.open_handle(SftpRequest(sftp::Open)
                                      .string(temp)
                                      .u32(sftp::OpenWrite | sftp::OpenCreate | sftp::OpenExclusive)
                                      .no_attributes());
        if (!handle) return std::unexpected(handle.error());
        auto copied = channel_.closing(*handle, copy_up(*handle, source, before));
        if (copied) copied = channel_.closing(*handle, finish_upload(*handle));
        // Comes after the handle is closed, so the target name receives a finished file.
        if (copied) copied = channel_.rename(temp, job.remote, replacing);
        if (!copied) {
            // Queued after the close that closing has sent, and end_job sends out what is left.
            // When the task ends there is nobody to send it, and the temporary file stays.
            if (!copied.error().ends_task) channel_.send_and_forget(SftpRequest(sftp::Remove).string(temp));
            return std::unexpected(copied.error());
        }
        return std::string("Upload");
    }

    // Fills the pipeline with up to kInFlight writes, then takes one reply, and repeats.
    // read_offset counts bytes read from disk, sent those handed to the channel and acknowledged
    // those confirmed, so each is at least as large as the next.
    SftpOutcome<> copy_up(const SftpChannel::Handle& handle, const std::shared_ptr<LocalFile>& source,
                      const platform::LocalFileInfo& before) {
        constexpr const char* kChangedOrShort =
            "Lokale Datei hat sich während des Uploads verändert oder wurde unvollständig gelesen.";
        std::map<std::uint32_t, std::size_t> writes;  // request id → bytes
        // With writes of 65536 bytes a block is 262144 bytes. A file of 300000 bytes is then read
        // as 262144, 37856 and finally 0 bytes, and goes out as four full writes and one of 37856.
        const std::size_t block_size = 4 * channel_.write_length();  // a local read, whole requests
        std::uint64_t read_offset = 0, sent = 0, acknowledged = 0;
        // Read from disk, sent from `used` on; the requests point into it until they are out.
        struct Block {
            std::unique_ptr<std::uint8_t[]> storage;
            std::span<const std::uint8_t> bytes;
        };
        // Starts empty, so the loop fetches the first block in the same way as the later ones.
        std::shared_ptr<const Block> block = std::make_shared<Block>();
        std::size_t used = 0;
        bool read_all = false;
        // The next block is read from disk while this one goes out.
        using Read = std::optional<std::shared_ptr<const Block>>;
        // The step gets its own share of the file and copies of the numbers, as it may still run
        // after this function has returned.
        const auto read_from = [&](std::uint64_t at) {
            return steps_.start(
                [source, at, block_size]() -> Read {
                    auto read = std::make_shared<Block>(Block{std::make_unique_for_overwrite<std::uint8_t[]>(block_size), {}});
                    auto n = source->read_at({read->storage.get(), block_size}, at);
                    if (!n) return std::nullopt;
                    read->bytes = {read->storage.get(), *n};
                    return read;
                },
                setup_.now, setup_.limits.local_step);
        };
        std::optional<LocalSteps::Started<Read>> reading = read_from(0);
        while (!read_all || used < block->bytes.size() || !writes.empty()) {
            while (writes.size() < kInFlight && (used < block->bytes.size() || !read_all)) {
                // The block is used up: wait for the read started earlier. One is under way
                // whenever read_all is false, because each block taken starts the next read; the
                // exchange empties reading so that its result is taken once.
                if (used == block->bytes.size()) {
                    auto read = steps_.finish(*std::exchange(reading, std::nullopt), setup_.now, stop_);
                    if (!read) return std::unexpected(read.error());
                    if (!*read) return sftp_failure("Lokale Datei konnte nicht vollständig gelesen werden.");
                    // An empty read marks the end of the file, which must lie exactly at the size
                    // seen at the start.
                    if ((**read)->bytes.empty()) {
                        if (read_offset != before.size) return sftp_failure(kChangedOrShort);
                        read_all = true;
                        break;
                    }
                    std::uint64_t end = 0;
                    if (__builtin_add_overflow(read_offset, (**read)->bytes.size(), &end)) return sftp_failure(kTooBig);
                    if (end > before.size) return sftp_failure(kChangedOrShort);  // it grew
                    block = std::move(**read);
                    used = 0;
                    // Moves on by what was really read, so a short read is continued from there
                    // and leaves no gap.
                    read_offset = end;
                    reading = read_from(end);
                }
                const auto piece = block->bytes.subspan(used, std::min(channel_.write_length(), block->bytes.size() - used));
                // Passing block along keeps its storage alive until the channel has sent the
                // piece, even after block here points to the next one.
                writes.emplace(channel_.send(SftpRequest(sftp::Write).string(handle).u64(sent), piece, block), piece.size());
                used += piece.size();
                sent += piece.size();
            }
            // An empty file gets here without any write; receive would fail with nothing in
            // flight.
            if (writes.empty()) break;
            auto reply = channel_.receive();
            if (!reply) return std::unexpected(reply.error());
            // Replies may come in another order than the requests, so each is matched by id.
            const auto write = writes.find(reply->id);
            if (write == writes.end()) return sftp_failure(kSftpBroken);
            if (auto ok = channel_.expect_ok(*reply); !ok) return ok;
            acknowledged += write->second;
            writes.erase(write);
            progress("Upload", acknowledged, before.size);
        }
        // The size checks during the copy miss a change that keeps the length. The modification
        // time is compared as well, after all writes are confirmed.
        auto after = local([source] { return source->info(); });
        if (!after) return std::unexpected(after.error());
        if (!*after || (*after)->size != before.size || (*after)->modified_ns != before.modified_ns)
            return sftp_failure("Lokale Datei hat sich während des Uploads verändert.");
        return {};
    }

    // 4. Onto the server's disk, then closed.
    SftpOutcome<> finish_upload(const SftpChannel::Handle& handle) {
        // Sent only to servers that announced the extension; others get just the close.
        if (setup_.extensions.fsync) {
            if (auto synced = channel_.simple(SftpRequest(sftp::Extended).string("fsync@openssh.com").string(handle)); !synced)
                return synced;
        }
        // The status of the close counts too, since a server can report a failed write as late as
        // this.
        return channel_.close_handle(handle);
    }

    SftpOutcome<std::string> perform(const Download& job) {
        // 1. The source: a regular file of known size.
        auto source = channel_.lstat(job.remote);
        if (!source) return std::unexpected(source.error());
        // A missing file, one that is not regular and one without a reported size all end here.
        // The size is needed to plan the reads and to check the result.
        if (!*source || !(*source)->is_regular() || !(*source)->size)
            return sftp_failure(source->has_value() ? "Download unterstützt ausschließlich reguläre Dateien."
                                               : "SFTP: Datei oder Ordner wurde nicht gefunden.");
        const std::uint64_t size = *(*source)->size;
        // Leaves room for one full read beyond the size, so that adding an offset and a data
        // length in read_into cannot overflow. With the largest chunk, both stay within that
        // margin.
        if (size > std::numeric_limits<std::uint64_t>::max() - kSftpLargestChunk) return sftp_failure(kTooBig);

        // 2. The local target is replaced only when allowed.
        const std::filesystem::path target(job.local);
        auto taken = local([target] { return platform::local_name_taken(target); });
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return sftp_failure("Lokale Zieldatei konnte nicht geprüft werden.");
        // An early answer, before anything is transferred; the final move is told again whether it
        // may replace.
        if (**taken && !job.overwrite)
            return sftp_failure("Lokale Zieldatei existiert bereits. Überschreiben wurde nicht freigegeben.");

        // 3. A temporary file beside it, which only a finished download replaces the target with.
        auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        // In the target's own folder, so that the last step is a move within one folder.
        auto created = local([folder] { return LocalFile::create_new(folder, ".orvens-download-"); });
        if (!created) return std::unexpected(created.error());
        if (!*created) return sftp_failure("Lokale Temporärdatei konnte nicht erstellt werden.");
        // Shared, because steps that write to it may still be running when this function gives up.
        auto temp_file = std::make_shared<LocalFile>(std::move((*created)->first));
        const std::filesystem::path temp = std::move((*created)->second);

        auto done = copy_down(job.remote, size, temp_file);
        if (done) done = keep_download(temp_file, temp, target, job.overwrite);
        // After a local timeout the worker is still held by the earlier step, and another step
        // would only wait behind it. In the other cases this step runs after any write still under
        // way, so the file is not closed in the middle of one.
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
    SftpOutcome<> copy_down(const std::string& remote, std::uint64_t size, const std::shared_ptr<LocalFile>& temp_file) {
        auto handle = channel_.open_handle(SftpRequest(sftp::Open).string(remote).u32(sftp::OpenRead).no_attributes());
        if (!handle) return std::unexpected(handle.error());
        auto copied = channel_.closing(*handle, read_into(*handle, size, temp_file));
        if (!copied) return copied;
        // Reached after all data are read; here the reply to the close is waited for.
        return channel_.close_handle(*handle);
    }

    // Keeps up to kInFlight reads going and accepts their replies in any order, since each knows
    // its offset. Replies that follow each other are gathered in pending and written by one local
    // step while further replies arrive.
    SftpOutcome<> read_into(const SftpChannel::Handle& handle, std::uint64_t size, const std::shared_ptr<LocalFile>& temp_file) {
        constexpr const char* kChanged =
            "SFTP-Datei hat sich während des Downloads verändert oder wurde unvollständig übertragen.";
        // What a request asked for. A reply of 40000 bytes to a request for 65536 at offset 0
        // leads to a new request for 25536 at 40000, which takes the place of the answered one.
        struct Range {
            std::uint64_t offset;
            std::uint32_t length;
        };
        std::map<std::uint32_t, Range> reads;
        const auto ask = [&](std::uint64_t offset, std::uint32_t length) {
            reads.emplace(channel_.send(SftpRequest(sftp::Read).string(handle).u64(offset).u32(length)), Range{offset, length});
        };
        // next is the first offset not yet asked for; received counts the bytes that have arrived,
        // in whatever order.
        std::uint64_t next = 0, received = 0;
        bool end_asked = false;
        // Replies whose data follow each other, written together while the next ones arrive.
        struct Piece {
            std::vector<std::uint8_t> body;
            std::span<const std::uint8_t> data;  // within body
        };
        std::vector<Piece> pending;
        // pending covers the bytes from pending_at up to pending_at + pending_size without a gap.
        std::uint64_t pending_at = 0, pending_size = 0;
        std::optional<LocalSteps::Started<platform::OsResult<void>>> writing;
        // Waits for the write under way and gives its result; with none under way it succeeds at
        // once.
        const auto written = [&]() -> SftpOutcome<> {
            if (!writing) return {};
            auto done = steps_.finish(*std::exchange(writing, std::nullopt), setup_.now, stop_);
            if (!done) return std::unexpected(done.error());
            if (!*done) return sftp_failure("Lokale Datei konnte nicht geschrieben werden.");
            return {};
        };
        // Waits for the previous write before it starts the next, which keeps to one step at a
        // time and holds the network back when the disk is slower.
        const auto flush = [&]() -> SftpOutcome<> {
            if (pending.empty()) return {};
            if (auto done = written(); !done) return done;
            // The step must own the data, so the pieces move into shared storage and pending
            // starts empty again.
            auto pieces = std::make_shared<std::vector<Piece>>(std::exchange(pending, {}));
            writing = steps_.start(
                [temp_file, pieces, first = pending_at]() -> platform::OsResult<void> {
                    std::uint64_t at = first;
                    for (const Piece& piece : *pieces) {
                        if (auto done = temp_file->write_at(piece.data, at); !done) return done;
                        at += piece.data.size();
                    }
                    // The disk works while the rest arrives: the sync at the end is short.
                    temp_file->start_writeback(first, at - first);
                    return {};
                },
                setup_.now, setup_.limits.local_step);
            // Moves past the bytes handed over, so a reply that follows directly still counts as
            // contiguous.
            pending_at += std::exchange(pending_size, 0);
            return {};
        };
        for (;;) {
            while (!end_asked && reads.size() < kInFlight) {
                // With 150000 bytes and reads of 65536, the requests are for 65536 at 0, 65536 at
                // 65536 and 18928 at 131072, then one more at 150000. An empty file gets only that
                // last one.
                if (next == size) {
                    ask(size, static_cast<std::uint32_t>(channel_.read_length()));
                    end_asked = true;
                } else {
                    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(channel_.read_length(), size - next));
                    ask(next, length);
                    next += length;
                }
            }
            if (reads.empty()) break;
            auto reply = channel_.receive();
            if (!reply) return std::unexpected(reply.error());
            const auto found = reads.find(reply->id);
            if (found == reads.end()) return sftp_failure(kSftpBroken);
            const Range range = found->second;
            reads.erase(found);
            if (reply->type == sftp::StatusReply) {
                const auto status = parse_sftp_status(reply->body);
                if (!status || status->code == sftp::Ok) return sftp_failure(kSftpBroken);
                if (status->code != sftp::Eof) return std::unexpected(sftp_status_failure(status->code));
                // An end before the reported size means the file has become shorter.
                if (range.offset < size) return sftp_failure(kChanged);
                continue;  // the end is where the server said
            }
            const auto data = reply->type == sftp::DataReply ? parse_sftp_data(reply->body) : std::nullopt;
            // Empty data would lead to the same request again without end, and more than was asked
            // for would run into the next range.
            if (!data || data->empty() || data->size() > range.length)
                return sftp_failure("SFTP: Ungültige Dateidaten vom Server.");
            // Data for the read at the end also fail here: the file has grown.
            if (range.offset + data->size() > size)
                return sftp_failure("SFTP-Datei überschreitet die vom Server gemeldete Dateigröße.");
            // Contiguous pieces go to disk together, a block per local step.
            if (range.offset != pending_at + pending_size || pending_size >= kLocalBlock) {
                // A reply elsewhere in the file or a full block starts a new run. With pieces of
                // 65536 bytes, 16 make up the 1 MiB and the 17th causes the flush.
                if (auto flushed = flush(); !flushed) return flushed;
                pending_at = range.offset;
            }
            const std::size_t length = data->size();
            // The data stay where the reply put them: moving the body keeps its storage.
            const auto start = static_cast<std::size_t>(data->data() - reply->body.data());
            Piece& piece = pending.emplace_back(Piece{std::move(reply->body), {}});
            piece.data = std::span<const std::uint8_t>(piece.body).subspan(start, length);
            pending_size += length;
            received += length;
            // A short reply: the server gives the rest when asked again.
            if (length < range.length) ask(range.offset + length, static_cast<std::uint32_t>(range.length - length));
            progress("Download", received, size);
        }
        // The last run is still in memory here. Starting its write is not enough: its result has
        // to be waited for before the file is synced and closed.
        if (auto flushed = flush(); !flushed) return flushed;
        if (auto done = written(); !done) return done;
        if (received != size) return sftp_failure(kChanged);
        return {};
    }

    // 5. and 6. On disk, then in place.
    SftpOutcome<> keep_download(const std::shared_ptr<LocalFile>& temp_file, const std::filesystem::path& temp,
                            const std::filesystem::path& target, bool overwrite) {
        // The order matters: the data are on disk and the file is closed without error before the
        // target name leads to it. The inner result is the message of the first step that failed.
        auto kept = local([temp_file, temp, target, overwrite]() -> std::optional<std::string> {
            if (!temp_file->sync()) return "Lokale Datei konnte nicht sicher gespeichert werden.";
            if (!temp_file->close()) return "Lokale Datei konnte nicht vollständig geschrieben werden.";
            if (!platform::move_into_place(temp, target, overwrite ? platform::Replace::Yes : platform::Replace::No))
                return "Download konnte nicht übernommen werden; vorhandene Zieldatei und Berechtigungen prüfen.";
            return std::nullopt;
        });
        if (!kept) return std::unexpected(kept.error());
        if (*kept) return sftp_failure(**kept);
        return {};
    }

    // The order of these members counts: the channel is built from setup_ and stop_, which must
    // exist before it. steps_ is last and so goes first, telling its thread to quit before the
    // channel closes the stream.
    SftpTaskSetup setup_;
    std::stop_token stop_;
    SftpChannel channel_;
    LocalSteps steps_;
};

}  // namespace

// Returns when the task is stopped, the job queue is disconnected or a failure ends the session;
// the stream is closed as the task object goes.
void run_sftp_task(SftpTaskSetup setup, std::stop_token stop) {
    platform::set_current_thread_name("klv-sftp");
    SftpTask task(std::move(setup), std::move(stop));
    task.run();
}

}  // namespace kelvara
