// SSH sessions against a real sshd: trust on first use, pinned identities, password and key
// logins, SFTP-only accounts, silence and time limits on a clock the test moves.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <thread>

#include "remote/remote.hpp"
#include "remote/sftp_paths.hpp"
#include "remote/ssh_keys.hpp"
#include "sshd_peer.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::TestSshd;

// Takes the second field of a public key line: from "type AAAA name" start is 5, the end is 9 and
// "AAAA" is decoded. If nothing follows the field, the end is npos and substr stops at the end of
// the line.
KeyBlob blob_of_line(const std::string& line) {
    const auto start = line.find(' ') + 1;
    return *base64_decode(line.substr(start, line.find_first_of(" \n", start) - start));
}

// Reads a session's events as the interface does, with a moveable clock for the worker.
class Driver {
public:
    // The clock function holds its own reference to the offset. The worker may thus go on asking
    // for the time while the driver's members are being destroyed, and offset_ goes before session
    // does.
    explicit Driver(SessionRequest request) {
        SessionOptions options;
        options.now = [offset = offset_] { return std::chrono::steady_clock::now() + offset->load(); };
        auto started = RemoteSession::start(std::move(request), {}, std::move(options));
        EXPECT_TRUE(started);
        if (started) session = std::move(*started);
    }

    // The next event of the wanted kind; every other event is kept in `seen`.
    template <class T>
    std::optional<T> next(std::chrono::milliseconds timeout = 20s) {
        // Deadlines follow the real clock, not the one advance() moves, so a test can jump ahead
        // without shortening its own waiting time.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& event : session->drain()) pending_.push_back(std::move(event));
            while (!pending_.empty()) {
                // Events are taken out in order up to the wanted one; those behind it stay in
                // pending_ for the next call. Of the events passed over only terminal text, error
                // texts and the closed flag survive, so a test must ask for events in the order
                // they arrive. A host key prompt passed over is destroyed unanswered.
                RemoteEvent event = std::move(pending_.front());
                pending_.pop_front();
                // The wanted kind is tested first, so a returned event is not recorded: an error
                // handed to the caller doesn't appear in errors.
                if (auto* wanted = std::get_if<T>(&event)) return std::move(*wanted);
                if (auto* output = std::get_if<TerminalOutput>(&event)) terminal += output->bytes.view();
                if (auto* error = std::get_if<SessionError>(&event)) errors.push_back(error->message);
                if (std::holds_alternative<SessionClosed>(event)) closed = true;
            }
            std::this_thread::sleep_for(5ms);
        }
        // A closed session doesn't end the wait early; the full timeout passes first.
        return std::nullopt;
    }

    // The terminal until it shows `text`.
    bool terminal_shows(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (terminal.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            next<SessionClosed>(50ms);
        return terminal.find(text) != std::string::npos;
    }

    // Falls back to the first error that an earlier next() passed over, but only after waiting in
    // vain for a new one.
    std::string error_message() {
        auto error = next<SessionError>();
        return error ? error->message : (errors.empty() ? "(kein Fehler)" : errors.front());
    }

    // Advances add up: three calls with 16 s put the worker 48 s ahead. The offset is stored
    // before wake(), so a worker roused by it reads the new time.
    void advance(std::chrono::seconds by) {
        *offset_ = offset_->load() + by;
        session->wake();
    }

    std::unique_ptr<RemoteSession> session;
    std::string terminal;
    std::vector<std::string> errors;
    bool closed = false;

private:
    // Atomic because the test writes it while the worker's clock reads it.
    std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> offset_ =
        std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::steady_clock::duration{});
    std::deque<RemoteEvent> pending_;
};

// Without a pinned key the session asks through a HostKeyPrompt; with one it compares. The key
// login tests also start from this request and then replace its login.
SessionRequest password_request(const TestSshd& sshd, std::string_view password, std::optional<KeyBlob> pinned,
                                const char* user = TestSshd::kUser) {
    SessionRequest request;
    request.host = "127.0.0.1";
    request.user = user;
    request.port = sshd.port();
    request.login = PasswordLogin{*ProtectedSecret::protect(password)};
    request.pinned_key = std::move(pinned);
    return request;
}

class RemoteSessionTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests can rely on a running
    // server. Each test gets a fixture of its own and with it a new TestSshd.
    void SetUp() override {
        if (!sshd.running()) GTEST_SKIP() << sshd.why_not();
        host_key = blob_of_line(sshd.host_public_key());
    }
    TestSshd sshd;
    KeyBlob host_key;
};

TEST_F(RemoteSessionTest, FirstConnectionAsksThenThePinnedKeyConnectsWithoutAsking) {
    Driver first(password_request(sshd, TestSshd::kPassword, std::nullopt));
    auto prompt = first.next<HostKeyPrompt>();
    ASSERT_TRUE(prompt) << (first.errors.empty() ? "" : first.errors.front());
    EXPECT_EQ(prompt->key, host_key);
    EXPECT_EQ(prompt->fingerprint, sha256_fingerprint(host_key));
    // The session is held at the prompt, so the log shows that no password reaches a server whose
    // key nobody has confirmed.
    EXPECT_EQ(sshd.log().find("password for"), std::string::npos);  // nothing sent before the answer
    EXPECT_TRUE(prompt->answer.answer(true));
    ASSERT_TRUE(first.next<SessionConnected>()) << (first.errors.empty() ? "" : first.errors.front());
    const auto capabilities = first.next<SessionCapabilities>();
    ASSERT_TRUE(capabilities);
    EXPECT_TRUE(capabilities->terminal);
    EXPECT_TRUE(capabilities->sftp);
    // The terminal may echo the typed line, but that contains the formula. Only a shell that ran
    // the command prints the 42.
    ASSERT_TRUE(first.session->send(TerminalInput{WipedBuffer::copy_of("echo kelvara-$((6*7))\n")}));
    EXPECT_TRUE(first.terminal_shows("kelvara-42"));
    EXPECT_NE(sshd.log().find("strict KEX"), std::string::npos) << "strict key exchange not in the server's log";

    Driver second(password_request(sshd, TestSshd::kPassword, host_key));
    // A prompt would be passed over by next() and dropped, which counts as a refusal. Being
    // connected thus proves that nobody was asked.
    ASSERT_TRUE(second.next<SessionConnected>()) << (second.errors.empty() ? "" : second.errors.front());
}

// Under parallel tests another server can take the port picked for the test sshd before sshd
// binds it; the tests must then reach their own sshd, not the other one.
TEST(TestSshdPeer, APortTakenMeanwhileIsNotMistakenForItsOwn) {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, so the system picks a free one, and getsockname() below tells
    // which. The socket stays open to the end, so sshd can't get this port.
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 8), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t taken = ntohs(address.sin_port);
    TestSshd sshd(taken);
    if (!sshd.running()) GTEST_SKIP() << sshd.why_not();
    EXPECT_NE(sshd.port(), taken);
    // The pinned key is this sshd's own, so the connection succeeds only if the port leads to it
    // and not to some other server.
    Driver driver(password_request(sshd, TestSshd::kPassword, blob_of_line(sshd.host_public_key())));
    EXPECT_TRUE(driver.next<SessionConnected>()) << (driver.errors.empty() ? "" : driver.errors.front());
    ::close(other);
}

TEST_F(RemoteSessionTest, RefusalsEndTheSessionWithTheirMessage) {
    // A well-formed key from a fresh pair, so the refusal comes from the comparison and not from
    // an unreadable key.
    const KeyBlob other = blob_of_line(generate_key("x", "")->public_key);
    {
        Driver changed(password_request(sshd, TestSshd::kPassword, other));
        EXPECT_EQ(changed.error_message(), kChangedKeyMessage);
        EXPECT_TRUE(changed.next<SessionClosed>());
    }
    {
        Driver declined(password_request(sshd, TestSshd::kPassword, std::nullopt));
        auto prompt = declined.next<HostKeyPrompt>();
        ASSERT_TRUE(prompt);
        prompt->answer.answer(false);
        EXPECT_EQ(declined.error_message(), kNotConfirmedMessage);
    }
    {
        // Destroying the prompt together with its answer has to count as a no; otherwise the
        // session would go on waiting for a dialog that is gone.
        Driver dropped(password_request(sshd, TestSshd::kPassword, std::nullopt));
        { auto prompt = dropped.next<HostKeyPrompt>(); }  // the dialog went away unanswered
        EXPECT_EQ(dropped.error_message(), kNotConfirmedMessage);
    }
    // None of these sent a password.
    EXPECT_EQ(sshd.log().find("password for"), std::string::npos);

    Driver wrong(password_request(sshd, "falsch", host_key));
    EXPECT_EQ(wrong.error_message(), "SSH-Anmeldung vom Server abgelehnt.");

    SessionRequest nowhere = password_request(sshd, "x", host_key);
    // Nothing is expected to listen on this port, so the attempt fails before any key or password
    // matters.
    nowhere.port = test::free_loopback_port();
    Driver unreachable(std::move(nowhere));
    EXPECT_EQ(unreachable.error_message(), "SSH-Server konnte nicht erreicht werden.");
}

TEST_F(RemoteSessionTest, KeyLoginWithAndWithoutPassphrase) {
    // The empty passphrase yields an unencrypted key.
    for (const std::string passphrase : {"", "schluessel-pw"}) {
        SCOPED_TRACE(passphrase);
        auto key = generate_key("login", passphrase);
        ASSERT_TRUE(key);
        sshd.authorize(key->public_key);
        SessionRequest request = password_request(sshd, "", host_key);
        request.login = KeyLogin{*ProtectedSecret::protect(key->private_key.view()), *ProtectedSecret::protect(passphrase)};
        Driver driver(std::move(request));
        ASSERT_TRUE(driver.next<SessionConnected>()) << (driver.errors.empty() ? "" : driver.errors.front());
        // An unencrypted key has no passphrase to get wrong, so the second half applies only to
        // the encrypted one.
        if (passphrase.empty()) continue;
        // The request was moved into the first driver and has to be built anew.
        request = password_request(sshd, "", host_key);
        request.login = KeyLogin{*ProtectedSecret::protect(key->private_key.view()), *ProtectedSecret::protect("falsch")};
        Driver wrong(std::move(request));
        EXPECT_EQ(wrong.error_message(), "SSH-Schlüssel oder Passphrase ungültig; KDF-Grenzen beachten.");
    }
}

TEST_F(RemoteSessionTest, AnSftpOnlyAccountHasNoTerminal) {
    Driver driver(password_request(sshd, TestSshd::kPassword, host_key, TestSshd::kSftpUser));
    ASSERT_TRUE(driver.next<SessionConnected>()) << (driver.errors.empty() ? "" : driver.errors.front());
    const auto capabilities = driver.next<SessionCapabilities>();
    ASSERT_TRUE(capabilities);
    EXPECT_FALSE(capabilities->terminal);
    EXPECT_TRUE(capabilities->sftp);
    ASSERT_TRUE(driver.session->send(SftpJob{ListDir{"."}}));
    EXPECT_TRUE(driver.next<Listing>()) << (driver.errors.empty() ? "" : driver.errors.front());
    // send() accepts the input although there is no terminal. The refusal comes later as an event
    // from the worker and doesn't show in the return value.
    ASSERT_TRUE(driver.session->send(TerminalInput{WipedBuffer::copy_of("ls\n")}));
    EXPECT_EQ(driver.error_message(), "Für dieses Konto ist kein Terminal verfügbar.");
}

TEST_F(RemoteSessionTest, FilesMoveOverTheSessionWhileTheTerminalKeepsWorking) {
    test::TempDir local;
    // 3 MiB of random bytes: with no repeating pattern, a lost, doubled or swapped block can't go
    // unnoticed in the comparison.
    std::string content(3 << 20, '\0');
    randombytes_buf(content.data(), content.size());
    test::write_file(local / "hin.bin", content);
    ::chmod(local.path().c_str(), 0755);  // sshd's user reads nothing here, but the test reads its files

    Driver driver(password_request(sshd, TestSshd::kPassword, host_key));
    ASSERT_TRUE(driver.next<SessionCapabilities>()) << (driver.errors.empty() ? "" : driver.errors.front());
    ASSERT_TRUE(driver.session->send(SftpJob{ListDir{"."}}));
    const auto home = driver.next<Listing>();
    ASSERT_TRUE(home) << (driver.errors.empty() ? "" : driver.errors.front());
    // The server's answer to "." is an absolute path, from which the target of the upload is
    // built.
    EXPECT_TRUE(home->folder.starts_with("/"));
    const std::string remote = remote_join(home->folder, "angekommen.bin");

    ASSERT_TRUE(driver.session->send(SftpJob{Upload{(local / "hin.bin").string(), remote}}));
    const auto uploaded = driver.next<OperationDone>(60s);
    ASSERT_TRUE(uploaded) << (driver.errors.empty() ? "" : driver.errors.front());
    EXPECT_EQ(uploaded->message, "Upload");
    // The download gets a name of its own, so the comparison can't read the file that was
    // uploaded.
    ASSERT_TRUE(driver.session->send(SftpJob{Download{remote, (local / "zurück.bin").string()}}));
    ASSERT_TRUE(driver.next<OperationDone>(60s)) << (driver.errors.empty() ? "" : driver.errors.front());
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary data.
    EXPECT_TRUE(test::read_file(local / "zurück.bin") == content);

    // A failing job ends only itself.
    ASSERT_TRUE(driver.session->send(SftpJob{Download{remote + ".fehlt", (local / "x").string()}}));
    EXPECT_EQ(driver.error_message(), "SFTP: Datei oder Ordner wurde nicht gefunden.");
    // After the failed download the same session must still run commands in its terminal.
    ASSERT_TRUE(driver.session->send(TerminalInput{WipedBuffer::copy_of("echo noch-$((6*7))\n")}));
    EXPECT_TRUE(driver.terminal_shows("noch-42"));
}

// The server stops answering while the worker's clock jumps in steps of 16 s. After 16, 32 and 48
// s the session must still stand; the fourth step, to 64 s, ends it. The 300 ms of real time after
// each of the first three steps give the worker a chance to report an error too early.
TEST_F(RemoteSessionTest, ASilentServerEndsAfterFourKeepAliveIntervals) {
    Driver driver(password_request(sshd, TestSshd::kPassword, host_key));
    ASSERT_TRUE(driver.next<SessionCapabilities>()) << (driver.errors.empty() ? "" : driver.errors.front());
    sshd.freeze_sessions(true);
    for (int i = 0; i < 3; ++i) {
        driver.advance(16s);
        EXPECT_FALSE(driver.next<SessionError>(300ms)) << "ended after " << (i + 1) * 16 << " s";
    }
    driver.advance(16s);
    EXPECT_EQ(driver.error_message(), "SSH-Server antwortet nicht mehr.");
    sshd.freeze_sessions(false);
}

TEST(RemoteSession, CommandsAreCheckedAndTheQueueIsBounded) {
    // A listener that accepts and never speaks keeps the worker in its handshake.
    const std::uint16_t port = test::free_loopback_port();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    SessionRequest request;
    request.host = "127.0.0.1";
    request.user = "u";
    request.port = port;
    request.login = PasswordLogin{*ProtectedSecret::protect("pw")};
    Driver driver(std::move(request));
    // 16385 is one byte more than 16 * 1024. This and the two sizes below are refused by send()
    // itself, so no event has to be awaited.
    EXPECT_EQ(driver.session->send(TerminalInput{WipedBuffer::copy_of(std::string(16385, 'x'))}).error(),
              "Terminal-Eingabe ist zu groß (maximal 16 KiB pro Nachricht).");
    EXPECT_EQ(driver.session->send(TerminalResize{0, 24}).error(), "Ungültige Terminalgröße.");
    EXPECT_EQ(driver.session->send(TerminalResize{80, 301}).error(), "Ungültige Terminalgröße.");
    // The worker is still in its handshake and takes nothing from the queue, so exactly
    // kRemoteCommandCapacity commands fit. The three refused ones above must not have used up a
    // place, or this loop would fail before its end.
    for (std::size_t i = 0; i < kRemoteCommandCapacity; ++i) ASSERT_TRUE(driver.session->send(TerminalResize{80, 24}));
    EXPECT_EQ(driver.session->send(TerminalResize{80, 24}).error(), "SSH-Warteschlange ist voll. Bitte kurz warten.");

    // Once the client's banner arrived, the worker waits in its handshake.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    char banner[64];
    // Blocks until the client has sent something. Moving the clock before that could also move the
    // start of the handshake, and its time limit would then not have run out.
    ASSERT_GT(::read(accepted, banner, sizeof banner), 0);
    EXPECT_EQ(std::string(banner, 8), "SSH-2.0-");
    // The test never answers the banner, so only the time limit can end the key exchange, and 16 s
    // on the moved clock exceed it without a real wait of that length.
    driver.advance(16s);
    EXPECT_EQ(driver.error_message(), "Zeitüberschreitung beim SSH-Schlüsselaustausch.");
    ::close(accepted);
    ::close(listener);
}

}  // namespace
}  // namespace kelvara
