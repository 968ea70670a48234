// File transfer: the path rules, and the SFTP task against OpenSSH's sftp-server and against a
// server that misbehaves on purpose. Both peers run on a socket pair, so the task sees exactly
// the byte stream it sees behind an SSH channel.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "remote/remote.hpp"
#include "remote/sftp_paths.hpp"
#include "remote/sftp_task.hpp"
#include "remote/sftp_wire.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Trailing slashes of the folder are dropped before the name is added, so "/srv//" and "a" give
// "/srv/a", while the root keeps its one slash. A parent falls back to "." for the root as well as
// for a bare name, so the result is a usable folder and not an empty string.
TEST(SftpPaths, JoinAndParent) {
    EXPECT_EQ(remote_join("/", "a"), "/a");
    EXPECT_EQ(remote_join("/srv//", "a"), "/srv/a");
    EXPECT_EQ(remote_join(".", "a"), "./a");
    EXPECT_EQ(remote_parent("/srv/a/"), "/srv");
    EXPECT_EQ(remote_parent("/srv"), "/");
    EXPECT_EQ(remote_parent("/"), ".");
    EXPECT_EQ(remote_parent("a"), ".");
}

TEST(SftpPaths, NamesAndCommandsAreCheckedBeforeAnythingIsSent) {
    // A name of 255 characters is the longest one tried that passes. "auxiliary.txt" and
    // ".profile" show that neither a device-like beginning nor a leading dot is a reason to refuse
    // a name here.
    for (const std::string& name : std::vector<std::string>{"bericht.pdf", "auxiliary.txt", ".profile", std::string(255, 'x')})
        EXPECT_TRUE(is_single_name(name)) << name;
    // Both slash kinds count as separators, so "a\b" fails even though a POSIX server could store
    // it. Control characters and invisible direction marks such as U+202E are refused too, as are
    // the empty name, the two dot names and 256 characters.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a\tb", "a\u202eb", "a\u2067b", std::string(256, 'x')})
        EXPECT_FALSE(is_single_name(name)) << name;
    // Umlauts and the dash stay readable, while control and direction characters become their code
    // point in brackets. With U+202E left in, "invoice", the mark and "txt.exe" would be displayed
    // as "invoiceexe.txt". Bytes that form no valid UTF-8 are shown one by one: 0xC3 opens a
    // two-byte character that never comes, so it appears as [0xC3].
    const std::pair<std::string, std::string> shown[] = {
        {"bericht.pdf", "bericht.pdf"},
        {"Übersicht 2024 – März.txt", "Übersicht 2024 – März.txt"},
        {"invoice\u202etxt.exe", "invoice[U+202E]txt.exe"},
        {"a\u202ab\u2066c\u2069d", "a[U+202A]b[U+2066]c[U+2069]d"},
        {"zeile\nzwei\x1b[31m\x7f", "zeile[U+000A]zwei[U+001B][31m[U+007F]"},
        {"c1\u009b", "c1[U+009B]"},
        {"kaputt\xff\xc3", "kaputt[0xFF][0xC3]"},
    };
    for (const auto& [name, visible] : shown) EXPECT_EQ(visible_file_name(name), visible) << name;
    // Device names match in any mix of case and with an extension, so "Lpt9.log" counts as LPT9.
    // The superscript three in "COM³" counts as a digit.
    for (const std::string name : {"aux.txt", "COM\u00b3", "con", "Lpt9.log", "CONOUT$"})
        EXPECT_TRUE(is_device_name(name)) << name;
    // The whole part before the dot has to match: "auxiliary" merely begins with "aux", and 0 and
    // 10 lie outside the numbered ports.
    for (const std::string name : {"auxiliary.txt", "com0", "lpt10", "console"}) EXPECT_FALSE(is_device_name(name)) << name;

    // Each row pairs a command with the exact message it must be refused with, or nullopt when it
    // may be sent. The Windows rules apply on this platform as well: drive-relative paths, device
    // prefixes, a trailing dot and "?" are refused in local names. Remote paths are held to their
    // own rules, a length limit and a concrete last name for actions that change something.
    const struct {
        RemoteCommand command;
        std::optional<std::string> message;
    } cases[] = {
        {SftpJob{ListDir{"."}}, std::nullopt},
        {SftpJob{ListDir{""}}, "Ungültiger oder zu langer SFTP-Pfad."},
        {SftpJob{ListDir{std::string(4097, 'a')}}, "Ungültiger oder zu langer SFTP-Pfad."},
        {SftpJob{MakeDir{"/srv/neu\n"}}, "Ungültiger oder zu langer SFTP-Pfad."},
        {SftpJob{RemoveDir{"/srv/.."}}, "Für diese Aktion muss ein konkreter Datei- oder Ordnername angegeben werden."},
        {SftpJob{RemoveFile{"/"}}, "Für diese Aktion muss ein konkreter Datei- oder Ordnername angegeben werden."},
        {SftpJob{Rename{"/srv/a", "/srv/."}}, "Für diese Aktion muss ein konkreter Datei- oder Ordnername angegeben werden."},
        {SftpJob{Upload{"/home/u/a.txt", "/srv/a.txt"}}, std::nullopt},
        {SftpJob{Upload{"\\\\?\\C:\\x", "/srv/x"}}, "Windows-Gerätepfade sind nicht zulässig."},
        {SftpJob{Download{"/srv/x", "C:datei.txt"}}, "Laufwerksrelative lokale Pfade sind nicht zulässig."},
        {SftpJob{Download{"/srv/x", "/home/u/"}}, "Ungültiger lokaler Dateiname."},
        {SftpJob{Download{"/srv/x", "C:\\a\\..\\b"}}, "Lokale Pfade mit '..' sind nicht zulässig."},
        {SftpJob{Download{"/srv/x", "/home/u/../b"}}, "Lokale Pfade mit '..' sind nicht zulässig."},
        {SftpJob{Download{"/srv/x", "/home/u/aux.txt"}}, "Dieser lokale Dateiname ist nicht zulässig."},
        {SftpJob{Download{"/srv/x", "/home/u/datei."}}, "Dieser lokale Dateiname ist nicht zulässig."},
        {SftpJob{Download{"/srv/x", "/home/u/wer?.txt"}}, "Dieser lokale Dateiname ist nicht zulässig."},
        {SftpJob{Download{"/srv/.", "/home/u/x"}}, "Für diese Aktion muss ein konkreter Datei- oder Ordnername angegeben werden."},
    };
    // The expected message doubles as the label of a failing row, with "valid" standing in where
    // there is none.
    for (const auto& c : cases) EXPECT_EQ(invalid_command(c.command), c.message) << c.message.value_or("valid");
}

// Replies as a server sends them, whole or cut anywhere: large ones are read into their own
// storage, small ones out of the stream's buffer, and the order and every byte stay.
TEST(SftpWire, RepliesComeWholeHoweverTheStreamIsCut) {
    struct Sent {
        std::uint8_t type;
        std::uint32_t id;
        std::vector<std::uint8_t> body;
    };
    // The bytes step by 7 and wrap at 256, so a body shifted by a few bytes no longer matches. The
    // seed differs per reply, which exposes bytes that end up in the wrong one.
    const auto body_of = [](std::size_t size, std::uint8_t seed) {
        std::vector<std::uint8_t> body(size);
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return body;
    };
    // A packet's length counts the type byte and the four id bytes, hence the 5 taken off the body
    // sizes. The second reply therefore has a length of exactly kMaxSftpPacket, the largest
    // allowed, and the last two sit at kLargeSftpReply and one below it, on both sides of the
    // switch between the two ways of storing. The short status replies between them check that the
    // order survives that switch.
    const std::vector<Sent> sent = {{sftp::StatusReply, 1, body_of(12, 1)},
                                    {sftp::DataReply, 2, body_of(kMaxSftpPacket - 5, 2)},
                                    {sftp::StatusReply, 3, body_of(12, 3)},
                                    {sftp::DataReply, 4, body_of(kLargeSftpReply - 5, 4)},
                                    {sftp::DataReply, 5, body_of(kLargeSftpReply - 6, 5)}};
    std::vector<std::uint8_t> stream;
    std::vector<std::size_t> ends;
    // Numbers go out with the highest byte first, as SFTP wants: 17 becomes 00 00 00 11.
    const auto u32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    for (const Sent& reply : sent) {
        // The length does not count its own four bytes. A body of 12 is announced as 17 and takes
        // 21 bytes in the stream, which is the distance between two values in ends.
        u32(static_cast<std::uint32_t>(reply.body.size() + 5));
        stream.push_back(reply.type);
        u32(reply.id);
        stream.insert(stream.end(), reply.body.begin(), reply.body.end());
        ends.push_back(stream.size());
    }
    // Everything up to here parses; what follows must stop the framer without costing any of the
    // five replies before it.
    const std::size_t well_formed = stream.size();
    u32(static_cast<std::uint32_t>(kMaxSftpPacket + 1));  // a length no reply may have
    // The zero bytes added after the bad length keep data coming after the error, so the framer
    // must also stay quiet when more arrives.
    stream.resize(stream.size() + 100);

    // One byte at a time splits each field. Nine bytes is precisely a header of length, type and
    // id, so the first cut falls between header and body. The last value hands over the stream in
    // one piece.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{9}, std::size_t{4096}, std::size_t{70000}, stream.size()}) {
        SCOPED_TRACE(cut);
        // The framer has two ways in, and both must give the same replies: feed takes bytes the
        // caller already holds, while room and commit let the caller write straight into the
        // framer's storage.
        for (const bool fed : {false, true}) {
            SftpFramer framer;
            std::vector<SftpReply> got;
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t count = std::min(cut, stream.size() - at);
                if (fed) {
                    framer.feed(std::span(stream).subspan(at, count));
                    at += count;
                } else {
                    // The room returned need not match the size asked for, so only what fits is
                    // copied, and both commit and the position advance by that amount. Advancing
                    // by count instead would skip bytes whenever the room is smaller than the cut.
                    const auto room = framer.room(16 * 1024);
                    const std::size_t taken = std::min(count, room.size());
                    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), taken, room.begin());
                    framer.commit(taken);
                    at += taken;
                }
                while (auto reply = framer.next()) got.push_back(std::move(*reply));
            }
            // This has to be fatal, because the loop below indexes got with positions taken from
            // sent.
            ASSERT_EQ(got.size(), sent.size());
            for (std::size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(got[i].type, sent[i].type);
                EXPECT_EQ(got[i].id, sent[i].id);
                EXPECT_TRUE(got[i].body == sent[i].body) << i;
            }
            // Reaching the bad length marks the stream as broken, yet the replies completed before
            // it have been handed out.
            EXPECT_TRUE(framer.malformed());
        }
    }

    // Where the whole replies end, for a stream that has arrived up to any point.
    for (std::size_t arrived = 0; arrived <= stream.size(); arrived += 997) {
        // The ends are in ascending order, so the last match wins. The value stays 0 until the
        // first reply has arrived in full, which takes 21 bytes.
        std::size_t expected = 0;
        for (const std::size_t end : ends)
            if (end <= arrived) expected = end;
        // Four bytes are enough to judge a length. With three of them present the answer is still
        // well_formed; with the fourth it jumps to everything that has arrived, so the error gets
        // passed on instead of being waited on.
        if (arrived >= well_formed + 4) expected = arrived;  // the bad length shows at once
        EXPECT_EQ(sftp_whole_replies(std::span(stream).first(arrived), 0), expected) << arrived;
        // The second argument is an offset already known to be a reply boundary. Resuming from the
        // previous answer must give that same answer again.
        EXPECT_EQ(sftp_whole_replies(std::span(stream).first(arrived), expected), expected) << arrived;
    }
}

// A server on one end of a socket pair, the version exchange done on the other.
struct SftpPeer {
    // Stays -1 unless the version exchange succeeded, so a peer that failed to start reaches the
    // task with an invalid descriptor and its jobs cannot succeed.
    int stream = -1;
    SftpExtensions extensions;
    std::optional<test::ChildProcess> child;

    // Starts the server and completes the handshake here, because the task expects a stream on
    // which the version packets have already been exchanged. Failures come back as a peer without
    // a stream rather than as a test failure.
    static SftpPeer start(const std::vector<std::string>& argv) {
        SftpPeer peer;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return peer;
        // The child uses its end for standard input and output. The parent's copy is closed right
        // afterwards; kept open, it would stop the read below from seeing the end of the stream
        // when the child exits.
        peer.child = test::ChildProcess::spawn(argv, test::Pipes{.stdio = ends[1]});
        ::close(ends[1]);
        const auto init = sftp_init_packet();
        std::vector<std::uint8_t> reply;
        // The init packet is a few bytes long, so one write should take it whole, and a short
        // write is treated as a failed start.
        if (!peer.child || ::write(ends[0], init.data(), init.size()) != static_cast<ssize_t>(init.size())) return peer;
        // The version reply may arrive in pieces, so the bytes are collected and parsed again from
        // the start after each read.
        for (;;) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
            if (n <= 0) return peer;
            reply.insert(reply.end(), buffer, buffer + n);
            // The outer value is empty while the reply is incomplete, which leads to another read.
            // The inner one tells whether the version was accepted, and only then is the stream
            // handed out.
            if (auto version = parse_sftp_version(reply)) {
                if (*version) {
                    peer.extensions = **version;
                    peer.stream = ends[0];
                }
                return peer;
            }
        }
    }
};

// Runs the task over a peer and one job at a time through it, as the worker does.
class TaskRun {
public:
    // Builds the two channels, keeps the sending end for jobs and the receiving end for events,
    // and gives the opposite ends to the task. The optional extensions replace what the server
    // announced, which lets a test play a server with fewer abilities.
    explicit TaskRun(SftpPeer peer, std::optional<SftpExtensions> extensions = std::nullopt) : peer_(std::move(peer)) {
        auto [job_sender, job_receiver] = make_channel<SftpJob>(kSftpJobCapacity);
        auto [event_sender, event_receiver] = make_channel<RemoteEvent>(kRemoteEventCapacity);
        jobs_.emplace(std::move(job_sender));
        events_.emplace(std::move(event_receiver));
        // The clock handed to the task is real time plus an offset the test can move. The lambda
        // holds its own reference to the offset, so it does not depend on this object's address.
        SftpTaskSetup setup{peer_.stream, extensions.value_or(peer_.extensions), std::move(job_receiver),
                            std::move(event_sender), {},
                            [offset = offset_] { return std::chrono::steady_clock::now() + offset->load(); },
                            SftpLimits{}};
        // The lambda is mutable because the setup is moved out of it into the task; it can
        // therefore run only once.
        task_ = std::jthread([setup = std::move(setup)](std::stop_token stop) mutable {
            run_sftp_task(std::move(setup), stop);
        });
    }

    // The job's completion message or error text ("Listing" for a listing, kept in `listing`).
    std::string run(SftpJob job) {
        // Queueing is refused when the channel cannot take the job, for example after the task has
        // ended. The wait is skipped then, since no answer would come.
        if (!queue(std::move(job))) return "nicht angenommen";
        return outcome();
    }

    // The next job's completion message or error text.
    std::string outcome(std::chrono::seconds timeout = 120s) {
        // This deadline uses the real clock and not the movable one, so advance() pushes the task
        // past its limits without shortening the test's own patience.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = events_->receive_for(20ms);
            if (!event) continue;
            // Progress does not finish a job: it is recorded and the loop goes on. The callback
            // runs on the test's thread while the task may still be transferring, which lets a
            // test interfere in the middle of a job.
            if (auto* p = std::get_if<Progress>(&*event)) {
                progress.push_back(*p);
                if (on_progress) on_progress();
            }
            // A listing ends the job without a text of its own, so a fixed word is returned and
            // the content is kept for the test to look at.
            if (auto* l = std::get_if<Listing>(&*event)) {
                listing = std::move(*l);
                return "Listing";
            }
            if (auto* done = std::get_if<OperationDone>(&*event)) return done->message;
            if (auto* error = std::get_if<SessionError>(&*event)) return error->message;
        }
        return "keine Antwort";
    }

    // Queues a job without waiting for it.
    bool queue(SftpJob job) { return !jobs_->try_send(std::move(job)); }
    // Loading and storing separately is enough because the test thread is the only writer; the
    // task merely reads the value.
    void advance(std::chrono::seconds by) { offset_->store(offset_->load() + by); }

    std::optional<Listing> listing;
    std::vector<Progress> progress;
    std::function<void()> on_progress;

private:
    SftpPeer peer_;
    // Shared with the clock lambda in the task's thread and atomic because the two threads use it
    // at the same time.
    std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> offset_ =
        std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::steady_clock::duration{});
    std::optional<Sender<SftpJob>> jobs_;
    std::optional<Receiver<RemoteEvent>> events_;
    // Declared last so that it is destroyed first: it asks the task to stop and joins it while the
    // peer's stream and the channel ends still exist. Moving it up would take these away from a
    // running task.
    std::jthread task_;
};

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Returns the 32 raw digest bytes, not hex. Comparing digests keeps a failure readable where the
// files are up to 50 MiB.
std::string sha256_of(const std::filesystem::path& path) {
    const std::string content = test::read_file(path);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Random content makes swapped, repeated or missing pieces change the digest; a file of equal
// bytes would hide them.
void write_random(const std::filesystem::path& path, std::size_t size) {
    std::string content(size, '\0');
    randombytes_buf(content.data(), content.size());
    test::write_file(path, content);
}

// A missing file gives 0, because info starts zeroed and the result of stat is not looked at.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// Temporary files of a transfer begin with this prefix, so a match means one was left behind.
// Subfolders are not searched.
bool leftovers_in(const std::filesystem::path& folder) {
    for (const auto& item : std::filesystem::directory_iterator(folder))
        if (item.path().filename().string().starts_with(".orvens-")) return true;
    return false;
}

class SftpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here returns from SetUp and keeps the test body from running, so a machine
        // without OpenSSH reports a skip and not a failure.
        if (!std::filesystem::exists(kSftpServer)) GTEST_SKIP() << "OpenSSH's sftp-server is not installed";
        std::filesystem::create_directories(local);
        std::filesystem::create_directories(remote);
    }
    SftpPeer peer() { return SftpPeer::start({kSftpServer}); }
    std::string r(const std::string& name) const { return (remote / name).string(); }
    std::string l(const std::string& name) const { return (local / name).string(); }

    // Has to stay above the two folders, whose initialisers build their paths from it.
    TempDir dir;
    std::filesystem::path local = dir / "lokal";
    std::filesystem::path remote = dir / "server";
};

TEST_F(SftpServerTest, UploadAndDownloadKeepEveryByte) {
    TaskRun task(peer());
    // The sizes cover the empty file, a single byte, both sides of 64 KiB, where an off-by-one at
    // a chunk boundary would show, and 50 MiB for a transfer made of many requests.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{50} << 20}) {
        SCOPED_TRACE(size);
        const std::string name = "datei-" + std::to_string(size);
        write_random(local / name, size);
        // Without clearing, the last entry read below could belong to the previous size.
        task.progress.clear();
        ASSERT_EQ(task.run(Upload{l(name), r(name)}), "Upload");
        EXPECT_EQ(sha256_of(remote / name), sha256_of(local / name));
        // An empty file need not report progress, and back() on an empty vector would be
        // undefined.
        if (size > 0) {
            EXPECT_EQ(task.progress.back().done, size);
        }
        // The download goes to a new name, so it needs no consent to overwrite, and the original
        // stays available for comparison.
        ASSERT_EQ(task.run(Download{r(name), l(name + ".zurück")}), "Download");
        EXPECT_EQ(sha256_of(local / (name + ".zurück")), sha256_of(local / name));
    }
    EXPECT_FALSE(leftovers_in(local));
    EXPECT_FALSE(leftovers_in(remote));
}

TEST_F(SftpServerTest, NothingIsReplacedWithoutConsentAndReplacingIsAtomic) {
    test::write_file(local / "neu.txt", "neu");
    test::write_file(remote / "ziel.txt", "alt");
    {
        // Empty extensions make the task believe the server cannot rename over an existing file.
        // Even with consent the upload must then be refused, since the replacement could not
        // happen in one step. The block ends this task before the next one starts.
        TaskRun without_rename(peer(), SftpExtensions{});
        EXPECT_EQ(without_rename.run(Upload{l("neu.txt"), r("ziel.txt"), true}),
                  "Server unterstützt kein atomares Überschreiben. Bitte einen neuen Dateinamen verwenden.");
    }
    TaskRun task(peer());
    ASSERT_TRUE(task.run(ListDir{remote.string()}) == "Listing");
    // Consent is the third field and defaults to no. The content check that follows covers this
    // upload and the refused one in the block above.
    EXPECT_EQ(task.run(Upload{l("neu.txt"), r("ziel.txt")}), "Zieldatei existiert bereits. Überschreiben wurde nicht freigegeben.");
    EXPECT_EQ(test::read_file(remote / "ziel.txt"), "alt");
    const ino_t before = inode_of(remote / "ziel.txt");
    EXPECT_EQ(task.run(Upload{l("neu.txt"), r("ziel.txt"), true}), "Upload");
    EXPECT_EQ(test::read_file(remote / "ziel.txt"), "neu");
    EXPECT_NE(inode_of(remote / "ziel.txt"), before);  // a new file renamed over the old one

    test::write_file(local / "lokal.txt", "lokal");
    // The download side obeys the same rule for local files: refused without consent with the old
    // content intact, replaced with it.
    EXPECT_EQ(task.run(Download{r("ziel.txt"), l("lokal.txt")}),
              "Lokale Zieldatei existiert bereits. Überschreiben wurde nicht freigegeben.");
    EXPECT_EQ(test::read_file(local / "lokal.txt"), "lokal");
    EXPECT_EQ(task.run(Download{r("ziel.txt"), l("lokal.txt"), true}), "Download");
    EXPECT_EQ(test::read_file(local / "lokal.txt"), "neu");

    EXPECT_EQ(task.run(Rename{r("ziel.txt"), r("ziel.txt.bak")}), "Umbenennen");
    test::write_file(remote / "anderes.txt", "x");
    // A rename carries no consent to overwrite, so an occupied target makes the server refuse it,
    // and the target must still hold its old content.
    EXPECT_EQ(task.run(Rename{r("anderes.txt"), r("ziel.txt.bak")}),
              "SFTP: Aktion fehlgeschlagen. Ziel, Berechtigungen und vorhandene Dateien prüfen.");
    EXPECT_EQ(test::read_file(remote / "ziel.txt.bak"), "neu");
}

TEST_F(SftpServerTest, FoldersAndTheirErrors) {
    TaskRun task(peer());
    EXPECT_EQ(task.run(MakeDir{r("ordner")}), "Ordner erstellen");
    EXPECT_TRUE(std::filesystem::is_directory(remote / "ordner"));
    test::write_file(remote / "ordner" / "b.txt", "b");
    ::symlink("b.txt", (remote / "ordner" / "A-link").c_str());
    std::filesystem::create_directory(remote / "ordner" / "z-unter");
    // The trailing slash must vanish both from the folder reported back and from the entries'
    // paths, or "ordner//b.txt" could result.
    ASSERT_EQ(task.run(ListDir{r("ordner/")}), "Listing");
    EXPECT_EQ(task.listing->folder, r("ordner"));
    // Exactly the three items created above: the server's "." and ".." must not turn up. Fatal
    // because the entries are indexed next.
    ASSERT_EQ(task.listing->entries.size(), 3u);
    EXPECT_EQ(task.listing->entries[0].name, "z-unter");  // folders first
    EXPECT_TRUE(task.listing->entries[0].is_folder);
    // The link is reported as a link and not as the file it leads to.
    EXPECT_EQ(task.listing->entries[1].name, "A-link");
    EXPECT_TRUE(task.listing->entries[1].is_link);
    EXPECT_EQ(task.listing->entries[2].path, r("ordner/b.txt"));
    EXPECT_EQ(task.listing->entries[2].size, 1u);

    EXPECT_EQ(task.run(RemoveDir{r("ordner")}),
              "SFTP: Aktion fehlgeschlagen. Ziel, Berechtigungen und vorhandene Dateien prüfen.");
    // The link leads to a regular file and is refused all the same, so downloads do not follow
    // links.
    EXPECT_EQ(task.run(Download{r("ordner/A-link"), l("x")}), "Download unterstützt ausschließlich reguläre Dateien.");
    EXPECT_EQ(task.run(Download{r("fehlt"), l("x")}), "SFTP: Datei oder Ordner wurde nicht gefunden.");
    // A folder can go only once it is empty, so its contents are removed first. By the time the
    // link is deleted its target is gone already, which shows that the link itself is removed and
    // not followed.
    EXPECT_EQ(task.run(RemoveFile{r("ordner/b.txt")}), "Datei löschen");
    EXPECT_EQ(task.run(RemoveFile{r("ordner/A-link")}), "Datei löschen");
    EXPECT_EQ(task.run(RemoveDir{r("ordner/z-unter")}), "Leeren Ordner löschen");
    EXPECT_EQ(task.run(RemoveDir{r("ordner")}), "Leeren Ordner löschen");
    EXPECT_FALSE(std::filesystem::exists(remote / "ordner"));
}

TEST_F(SftpServerTest, OnlyRegularLocalFilesAreUploaded) {
    TaskRun task(peer());
    test::write_file(local / "echt.txt", "x");
    ::symlink("echt.txt", (local / "verweis").c_str());
    ::mkfifo((local / "fifo").c_str(), 0600);  // opening it must not hang the task
    // The target is a regular file, so the link alone is the reason for the refusal.
    EXPECT_EQ(task.run(Upload{l("verweis"), r("v")}), "Upload unterstützt ausschließlich reguläre Dateien, keine Verknüpfungen.");
    EXPECT_EQ(task.run(Upload{l("fifo"), r("f")}), "Upload unterstützt ausschließlich reguläre Dateien.");
    EXPECT_EQ(task.run(Upload{l("fehlt"), r("f")}), "Lokale Datei kann nicht gelesen werden.");
    // Refusal comes before anything is created on the server, temporary files included.
    EXPECT_TRUE(std::filesystem::is_empty(remote));
}

TEST_F(SftpServerTest, AFileThatGrowsDuringUploadIsNotPlaced) {
    TaskRun task(peer());
    // At 20 MiB the upload should still be running when its first progress report arrives, which
    // leaves time to append to the file.
    write_random(local / "wächst", 20 << 20);
    task.on_progress = [&, appended = false]() mutable {
        // std::exchange returns the old value, false on the first call and true afterwards, so the
        // file grows once however many reports follow.
        if (std::exchange(appended, true)) return;
        std::ofstream(local / "wächst", std::ios::app) << "mehr";
    };
    const std::string result = task.run(Upload{l("wächst"), r("wächst")});
    EXPECT_NE(result.find("hat sich während des Uploads verändert"), std::string::npos) << result;
    EXPECT_FALSE(std::filesystem::exists(remote / "wächst"));
    std::this_thread::sleep_for(200ms);  // the temporary file's removal is not waited for
    EXPECT_FALSE(leftovers_in(remote));
}

TEST_F(SftpServerTest, ListingLimitOfTenThousandEntries) {
    std::filesystem::create_directory(remote / "voll");
    // Each temporary stream creates an empty file and closes it at once, so 10,000 files need no
    // more than one descriptor at a time.
    for (int i = 0; i < 10000; ++i) std::ofstream(remote / "voll" / ("f" + std::to_string(i)));
    TaskRun task(peer());
    ASSERT_EQ(task.run(ListDir{r("voll")}), "Listing");
    EXPECT_EQ(task.listing->entries.size(), 10000u);
    // The 10,001st file crosses the limit. That the listing before it passed shows that "." and
    // ".." do not count towards it.
    std::ofstream(remote / "voll" / "eine-zu-viel");
    EXPECT_EQ(task.run(ListDir{r("voll")}),
              "SFTP: Verzeichnis überschreitet die Grenze von 10.000 Einträgen oder 4 MiB Namen.");
    EXPECT_EQ(task.run(ListDir{r(".")}), "Listing");  // the next job runs
}

class HostileSftpTest : public ::testing::Test {
protected:
    // Starts the Python peer with the scenario that picks its misbehaviour. KELVARA_TEST_PEERS is
    // the folder the script lies in.
    static SftpPeer hostile(const std::string& scenario) {
        return SftpPeer::start({"python3", std::string(KELVARA_TEST_PEERS) + "/hostile_sftp.py", scenario});
    }
    TempDir dir;
};

TEST_F(HostileSftpTest, EndsTheJobWithItsMessageAndLeavesNothingLocal) {
    const struct {
        const char* scenario;
        SftpJob job;
        const char* message;
    } cases[] = {
        {"unsafe-name-dots", ListDir{"."}, "Der Server lieferte einen unsicheren Dateinamen."},
        {"unsafe-name-slash", ListDir{"."}, "Der Server lieferte einen unsicheren Dateinamen."},
        {"endless-listing", ListDir{"."}, "SFTP: Ungültige oder zu große Verzeichnisliste."},
        {"long-read", Download{"/srv/f", "ziel"}, "SFTP: Ungültige Dateidaten vom Server."},
        {"size-too-big", Download{"/srv/f", "ziel"},
         "SFTP-Datei hat sich während des Downloads verändert oder wurde unvollständig übertragen."},
        {"size-too-small", Download{"/srv/f", "ziel"}, "SFTP-Datei überschreitet die vom Server gemeldete Dateigröße."},
        {"wrong-id", ListDir{"."}, "SFTP: Verbindung oder Protokoll fehlerhaft."},
    };
    // Each row gets a server and a task of its own, because a broken protocol can end the session
    // and would spoil the rows after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The table is const and names the target by its bare name, so a copy is made and
        // completed with this test's folder.
        SftpJob job = c.job;
        if (auto* download = std::get_if<Download>(&job)) download->local = (dir / download->local).string();
        TaskRun task(hostile(c.scenario));
        EXPECT_EQ(task.run(std::move(job)), c.message);
        // Neither the target nor a temporary file may remain, even where data had arrived before
        // the error.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST_F(HostileSftpTest, ReadsStayWithinTheLengthTheServerAnnounces) {
    TaskRun task(hostile("small-limits"));
    ASSERT_EQ(task.run(Download{"/srv/f", (dir / "ziel").string()}), "Download");
    // The file is 400 runs of the bytes 0 to 255, 102,400 bytes in all. A read placed at a wrong
    // offset shows up unless it is off by a multiple of 256.
    std::string expected;
    for (int i = 0; i < 400; ++i)
        for (int b = 0; b < 256; ++b) expected.push_back(static_cast<char>(b));
    EXPECT_EQ(test::read_file(dir / "ziel"), expected);
}

TEST_F(HostileSftpTest, SilenceEndsTheSftpTask) {
    {
        TaskRun task(hostile("silent"));
        ASSERT_TRUE(task.queue(ListDir{"."}));
        // Gives the task time to take the job and note its starting time. If the clock jumped
        // first, the 30 seconds would be counted from after the jump.
        std::this_thread::sleep_for(300ms);
        task.advance(31s);
        // The test waits at most 20 real seconds, less than the task's limit of 30, so only the
        // moved clock can have ended the job.
        EXPECT_EQ(task.outcome(20s),
                  "SFTP nach 30 Sekunden abgebrochen. Bitte neu verbinden; eine Upload-Temporärdatei kann auf dem "
                  "Server zurückbleiben.");
        // The error message can arrive just before the task's thread has finished, and until then
        // the channel might still accept a job.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(task.queue(ListDir{"."}));  // the task is over
    }
    // A fresh server and task, as the first one has ended. This time the job is a download, which
    // has a local side to clean up when it times out.
    TaskRun task(hostile("silent-read"));
    ASSERT_TRUE(task.queue(Download{"/srv/f", (dir / "ziel").string()}));
    std::this_thread::sleep_for(300ms);
    task.advance(31s);
    EXPECT_EQ(task.outcome(20s), "SFTP: Zeitüberschreitung.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvara
