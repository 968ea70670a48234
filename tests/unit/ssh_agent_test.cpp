// The SSH agent's socket, limits and message checks, with OpenSSH's ssh-add and a bare client as
// peers. A thread stands in for the window where a test needs requests answered.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "agent_client.hpp"
#include "child_process.hpp"
#include "remote/ssh_agent.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using test::AgentClient;
using test::Bytes;
using namespace std::chrono_literals;

// Payloads of one type byte each: 11 asks the agent for its keys, and 5 is the answer that refuses
// a request.
const Bytes kListRequest{11};
const Bytes kFailure{5};

// The agent's clock: real time plus what the test moved it forward by.
struct MovableClock {
    // Atomic because the agent reads the clock from its own thread while the test moves it.
    std::atomic<std::int64_t> offset_ms{0};
    AgentInstant now() const { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load()); }
    // Moving the clock wakes nobody. A test calls the agent's wake() afterwards so that the
    // deadlines are looked at again.
    void advance(std::chrono::milliseconds by) { offset_ms += by.count(); }
};

// Answers listings from the vault and refuses every signature, as a window would after "Ablehnen".
class WindowStandIn {
public:
    // The thread works on references, so the channel and the vault must outlive this object. While
    // it runs it takes requests out of the channel, and a test that wants to inspect them itself
    // must not have one running.
    WindowStandIn(Receiver<AgentRequest>& requests, const VaultData& vault)
        : thread_([&requests, &vault](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  auto request = requests.receive_for(20ms);
                  if (!request) continue;
                  request->reply.send(std::holds_alternative<AgentListRequest>(request->kind)
                                          ? agent_identities_answer(vault)
                                          : agent_failure());
              }
          }) {}

private:
    // Its destructor requests a stop and joins; the loop notices within about 20 ms because it
    // never waits longer for a request.
    std::jthread thread_;
};

class SshAgentTest : public ::testing::Test {
protected:
    test::TempDir dir;
    MovableClock clock;
    VaultData vault;
    std::optional<Receiver<AgentRequest>> requests;
    // Declared after the folder, the clock and the channel, so it is destroyed before them. The
    // agent's clock function points back into this fixture and must not be called once the clock
    // is gone.
    std::unique_ptr<SshAgent> agent;

    // Folder and clock are set here whatever the caller passes, so the options serve for the rest,
    // such as a fixed name.
    void start(AgentOptions options = {}) {
        options.folder = dir.path();
        options.now = [this] { return clock.now(); };
        auto [sender, receiver] = make_channel<AgentRequest>(kAgentMaxClients);
        auto started = SshAgent::start(std::move(sender), {}, options);
        ASSERT_TRUE(started) << started.error();
        agent = std::move(*started);
        requests.emplace(std::move(receiver));
    }
    // Runs the real ssh-add against the agent's socket and returns its output, with the exit
    // status left in last_status. The prefix goes in front of env, so a test can wrap the whole
    // command in another program, such as timeout or setpriv.
    std::string ssh_add_list(const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"env", "SSH_AUTH_SOCK=" + agent->socket_path().string(), "ssh-add", "-L"});
        const auto run = test::run_program(argv);
        last_status = run.status;
        return {run.out.begin(), run.out.end()};
    }
    std::optional<int> last_status;
};

TEST_F(SshAgentTest, SocketIsPrivateAndNamedAfterAFreshUuid) {
    auto [sender, receiver] = make_channel<AgentRequest>(1);
    // Started without the fixture's helper so that the name is the one the agent picks for itself.
    auto started = SshAgent::start(std::move(sender), {}, {.folder = dir.path()});
    ASSERT_TRUE(started) << started.error();
    const auto path = (*started)->socket_path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(path.filename().string().starts_with("orvens-kelvara-"));
    // A UUID in text form has 36 characters: 32 hex digits and four hyphens.
    EXPECT_EQ(path.filename().string().size(), std::string("orvens-kelvara-").size() + 36);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Destroying the agent must remove its socket file as well.
    started->reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SshAgentTest, RuntimeFolderOpenToOthersIsPassedOver) {
    ::chmod(dir.path().c_str(), 0755);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    auto [sender, receiver] = make_channel<AgentRequest>(1);
    // With no folder given, the agent has to choose one from the environment, and the one offered
    // there is readable by others.
    auto started = SshAgent::start(std::move(sender), {});
    // The variable is restored before the first assertion, so a failure does not leave the changed
    // value to later tests.
    if (before)
        ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(started) << started.error();
    const auto folder = (*started)->socket_path().parent_path();
    EXPECT_NE(folder, dir.path());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The folder chosen instead must be open to its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    started->reset();
    EXPECT_FALSE(std::filesystem::exists(folder));  // made for the agent, gone with it
}

TEST_F(SshAgentTest, SshAddListsExactlyTheVaultsEd25519Keys) {
    // Of the six entries only the first and the last may be listed. The others are a login, a key
    // without its private half, an RSA key and a certificate.
    vault.entries.push_back(test::ssh_key_entry("k1", "Erster"));
    vault.entries.push_back(test::make_entry("l1", "Login"));
    Entry public_only = test::ssh_key_entry("k2", "Nur öffentlich");
    public_only.ssh_private_key = ProtectedSecret();
    vault.entries.push_back(std::move(public_only));
    Entry rsa = test::ssh_key_entry("k3", "RSA");
    // A real RSA key makes sure the entry is left out for its type and not because it cannot be
    // parsed.
    const auto rsa_key = test::run_program({"ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-f",
                                            (dir / "rsa").string()});
    ASSERT_EQ(rsa_key.status, 0);
    rsa.ssh_public_key = test::read_file(dir / "rsa.pub");
    vault.entries.push_back(std::move(rsa));
    Entry certificate = test::ssh_key_entry("k4", "Zertifikat");
    // Cuts the 11 characters of "ssh-ed25519" and the space, then puts the certificate type in
    // front. The base64 part stays that of a plain key.
    certificate.ssh_public_key = "ssh-ed25519-cert-v01@openssh.com " + certificate.ssh_public_key.substr(12);
    vault.entries.push_back(std::move(certificate));
    // A key behind a passphrase is listed too, since listing needs only its public half.
    vault.entries.push_back(test::ssh_key_entry("k5", "Zweiter", "mit Passphrase"));
    start();
    WindowStandIn window(*requests, vault);

    // Type and key must match the stored line, while the comment after the last space is replaced
    // by the program's name. The entry's title is thus not told to clients.
    const auto line = [&](std::size_t i) {
        const std::string& stored = vault.entries[i].ssh_public_key;
        return stored.substr(0, stored.rfind(' ')) + " Orvens Kelvara\n";
    };
    EXPECT_EQ(ssh_add_list(), line(0) + line(5));
    EXPECT_EQ(last_status, 0);
}

TEST_F(SshAgentTest, AnotherUsersClientIsClosedBeforeReachingTheWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    vault.entries.push_back(test::ssh_key_entry("k1", "Erster"));
    start();
    // Open the folder and socket, so only the peer check stands in the way.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(agent->socket_path().c_str(), 0666);
    // setpriv switches the user and group and drops the extra groups before ssh-add connects.
    const std::string listed =
        ssh_add_list({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    // Connected, then cut off: a failed read (1) or a write into the closed socket (SIGPIPE).
    // 2 would mean it never got in.
    EXPECT_TRUE(last_status == 1 || last_status == 128 + SIGPIPE) << last_status.value_or(-1);
    EXPECT_EQ(listed, "");
    EXPECT_FALSE(requests->try_receive());
    // Our own client still gets its answer.
    WindowStandIn window(*requests, vault);
    EXPECT_NE(ssh_add_list(), "");
}

TEST_F(SshAgentTest, SecondAgentOnTheSameNameFailsToStart) {
    start({.name = "orvens-kelvara-test"});
    auto [sender, receiver] = make_channel<AgentRequest>(1);
    // Same folder and same name, so the second agent finds the socket path taken.
    auto second = SshAgent::start(std::move(sender), {}, {.folder = dir.path(), .name = "orvens-kelvara-test"});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("bereits belegt"), std::string::npos) << second.error();
    // The failed start left the running agent's socket alone.
    AgentClient client(agent->socket_path());
    ASSERT_TRUE(client.connected());
    // Type 17 would add a key. The agent refuses it by itself with no window running, so an answer
    // proves that the first agent still serves its socket.
    ASSERT_TRUE(client.send(Bytes{17}));
    EXPECT_EQ(client.receive(), kFailure);
}

TEST_F(SshAgentTest, ImpossibleLengthClosesTheConnection) {
    start();
    // A length of 0 leaves no room for the type byte, and 32769 is one more than 32 KiB. The
    // largest value must be refused as well, without overflowing any sum.
    for (const std::uint32_t length : {0u, 32769u, 40000u, 0xFFFFFFFFu}) {
        AgentClient client(agent->socket_path());
        // The length is sent highest byte first, 40000 as 00 00 9C 40, and no body follows. The
        // agent must decide on these four bytes alone and not wait for the rest.
        ASSERT_TRUE(client.send_raw({static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}));
        EXPECT_TRUE(client.closed_by_agent()) << length;
    }
    EXPECT_FALSE(requests->try_receive());
}

TEST_F(SshAgentTest, MalformedAndUnsupportedMessagesAnswerFailure) {
    const Entry entry = test::ssh_key_entry("k1", "Erster");
    const Bytes blob = test::blob_of_line(entry.ssh_public_key);
    const Bytes host_key = test::blob_of_line(test::ssh_key_entry("h", "Host").ssh_public_key);
    // The login data a client really signs, complete and matching the key. The rows below depart
    // from this form.
    const Bytes good = test::user_auth_data(blob);
    SshWriter cert_writer;
    cert_writer.string(std::string_view("ssh-ed25519-cert-v01@openssh.com"));
    // Skips the four length bytes and the 11 of "ssh-ed25519", so the certificate type stands
    // before the same key.
    cert_writer.raw(std::span<const std::uint8_t>(blob).subspan(15));
    const Bytes certificate = test::bytes_of(cert_writer);
    const std::string control_user("an\x01na");
    Bytes without_flags = test::sign_request(blob, good);
    // The flags are the last four bytes of a sign request, so this cuts off exactly them.
    without_flags.resize(without_flags.size() - 4);
    const struct {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"flags 2 (RSA SHA-256)", test::sign_request(blob, good, 2)},
        {"flags 4", test::sign_request(blob, good, 4)},
        {"a byte after the flags", test::sign_request(blob, good, 0, {0})},
        {"no flags", without_flags},
        {"data not a login: 32 bytes", test::sign_request(blob, Bytes(32, 7))},
        {"session id of 16 bytes", test::sign_request(blob, test::user_auth_data(blob, {.session_id_size = 16}))},
        {"message 51", test::sign_request(blob, test::user_auth_data(blob, {.message = 51}))},
        {"empty user", test::sign_request(blob, test::user_auth_data(blob, {.user = ""}))},
        {"user of 257 bytes", test::sign_request(blob, test::user_auth_data(blob, {.user = std::string(257, 'a')}))},
        {"control character in user", test::sign_request(blob, test::user_auth_data(blob, {.user = control_user}))},
        {"user not UTF-8", test::sign_request(blob, test::user_auth_data(blob, {.user = "\xff"}))},
        {"service", test::sign_request(blob, test::user_auth_data(blob, {.service = "ssh-userauth"}))},
        {"method password", test::sign_request(blob, test::user_auth_data(blob, {.method = "password"}))},
        {"no signature flag", test::sign_request(blob, test::user_auth_data(blob, {.has_signature = 0}))},
        {"algorithm rsa-sha2-256", test::sign_request(blob, test::user_auth_data(blob, {.algorithm = "rsa-sha2-256"}))},
        {"another key in the data", test::sign_request(blob, test::user_auth_data(blob, {.signed_key = host_key}))},
        {"bytes after the login data", test::sign_request(blob, test::user_auth_data(blob, {.trailing = {0}}))},
        {"host-bound without host key",
         test::sign_request(blob, test::user_auth_data(blob, {.method = "publickey-hostbound-v00@openssh.com"}))},
        {"host-bound with a broken host key",
         test::sign_request(blob, test::user_auth_data(blob, {.method = "publickey-hostbound-v00@openssh.com",
                                                              .host_key = Bytes{0, 0, 0, 3, 'a', 'b', 'c'}}))},
        {"certificate key", test::sign_request(certificate, test::user_auth_data(certificate, {.algorithm = "ssh-ed25519-cert-v01@openssh.com"}))},
        {"listing with a byte", Bytes{11, 0}},
        {"add identity", Bytes{17, 0, 0, 0, 0}},
        {"extension session-bind", Bytes{27, 0, 0, 0, 12, 's', 'e', 's', 's', 'i', 'o', 'n', '-', 'b', 'i', 'n', 'd'}},
        {"lone sign type", Bytes{13}},
    };
    start();
    // One connection carries the 24 rows and the good request, 25 messages, which stays below the
    // 32 requests a connection is given. It also shows that a refused message does not close it.
    AgentClient client(agent->socket_path());
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.payload)) << c.what;
        EXPECT_EQ(client.receive(), kFailure) << c.what;
    }
    // The agent answered these by itself, so the user is not asked about a request that could not
    // be granted.
    EXPECT_FALSE(requests->try_receive());

    // The same connection still carries good requests to the window, host-bound ones with the key.
    ASSERT_TRUE(client.send(test::sign_request(
        blob, test::user_auth_data(blob, {.method = "publickey-hostbound-v00@openssh.com", .host_key = host_key}))));
    auto request = requests->receive_for(10s);
    ASSERT_TRUE(request);
    const auto& sign = std::get<AgentSignRequest>(request->kind);
    EXPECT_EQ(sign.user, "kvtest");
    EXPECT_EQ(sign.host_key, host_key);
    EXPECT_EQ(sign.key_blob, blob);
}

TEST_F(SshAgentTest, SignsOnlyWithTheRightPassphrase) {
    const Entry entry = test::ssh_key_entry("k1", "Geschützt", "richtig");
    const Bytes blob = test::blob_of_line(entry.ssh_public_key);
    // Signing is called directly here, without a running agent. The fields are the key, the data
    // to sign, the user and the optional host key.
    AgentSignRequest request{blob, test::user_auth_data(blob), "kvtest", std::nullopt};
    EXPECT_FALSE(sign_agent_request(entry, request, "falsch"));
    const auto reply = sign_agent_request(entry, request, "richtig");
    ASSERT_TRUE(reply) << reply.error();
    // The reply is a type byte followed by one string, which in turn holds the algorithm name and
    // the signature; hence the second reader on the inner string.
    SshReader reader(*reply);
    ASSERT_EQ(reader.bytes(1).value()[0], kAgentSignResponse);
    SshReader signature_blob(reader.string().value());
    EXPECT_EQ(signature_blob.text(), "ssh-ed25519");
    const auto signature = signature_blob.string().value();
    // An Ed25519 signature has 64 bytes, and the check below reads that many from the pointer it
    // gets.
    ASSERT_EQ(signature.size(), 64u);
    // The raw public key starts at byte 19 of the blob, after four length bytes, the 11 of the
    // name and four more length bytes. The result is 0 when the signature fits.
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), request.data.data(), request.data.size(), blob.data() + 19), 0);

    // A request for another key is never signed with this one.
    const Bytes other = test::blob_of_line(test::ssh_key_entry("k2", "Anderer").ssh_public_key);
    // The passphrase is right, so the mismatch of the keys must be what stops it.
    EXPECT_FALSE(sign_agent_request(entry, {other, test::user_auth_data(other), "kvtest", std::nullopt}, "richtig"));
}

TEST_F(SshAgentTest, NinthClientWaitsForAFreeSlot) {
    start();
    std::vector<std::unique_ptr<AgentClient>> clients;
    // Runs one past the limit. The last client can connect and send as well, because the system
    // completes connections before the agent accepts them.
    for (std::size_t i = 0; i <= kAgentMaxClients; ++i) {
        clients.push_back(std::make_unique<AgentClient>(agent->socket_path()));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send(kListRequest));
    }
    std::vector<AgentRequest> first;
    // The requests are kept without an answer, so their clients go on holding their slots while
    // the ninth is checked.
    for (std::size_t i = 0; i < kAgentMaxClients; ++i) {
        auto request = requests->receive_for(10s);
        ASSERT_TRUE(request);
        first.push_back(std::move(*request));
    }
    EXPECT_FALSE(requests->receive_for(300ms)) << "the ninth client was served beside eight others";
    for (AgentRequest& request : first) request.reply.send(agent_failure());
    for (std::size_t i = 0; i < kAgentMaxClients; ++i) EXPECT_EQ(clients[i]->receive(), kFailure);
    // Closing one connection frees the slot the ninth is waiting for, and its request, sent long
    // before, must now arrive.
    clients[0]->close();
    auto ninth = requests->receive_for(10s);
    ASSERT_TRUE(ninth);
    ninth->reply.send(agent_identities_answer(vault));
    // Type 12 with a count of zero is the list of an empty vault.
    EXPECT_EQ(clients[kAgentMaxClients]->receive(), (Bytes{12, 0, 0, 0, 0}));
}

// Clients of the same user that connect, send nothing and reconnect as soon as they are closed
// must not keep a real client out for good.
TEST_F(SshAgentTest, IdleClientsReconnectingInALoopDoNotKeepSshAddWaiting) {
    const Entry entry = test::ssh_key_entry("k1", "Erster");
    vault.entries.push_back(entry);
    start();
    WindowStandIn window(*requests, vault);
    std::atomic<bool> stop = false;
    std::atomic<int> reconnects = 0;
    std::thread idle_clients([&] {
        std::vector<std::unique_ptr<AgentClient>> clients;
        // A hundred idle clients are far more than the slots, so the agent has to give some up to
        // reach the one that asks.
        for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<AgentClient>(agent->socket_path()));
        while (!stop) {
            for (auto& client : clients) {
                // With no waiting time this only looks whether the client was closed, so one open
                // connection does not hold up the round through the others.
                if (!client->closed_by_agent(0ms)) continue;
                client = std::make_unique<AgentClient>(agent->socket_path());
                ++reconnects;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // A generous bound for a loaded machine; the agent answers within milliseconds (see bench/).
    const std::string listed = ssh_add_list({"timeout", "20"});
    // The idle client given up for ssh-add may be seen closed only after ssh-add is done.
    for (int i = 0; i < 10000 && reconnects.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    // The thread uses the two locals above, and destroying a std::thread that was not joined would
    // end the program.
    stop = true;
    idle_clients.join();
    // If the 20 seconds run out, timeout exits with 124 and the status is not 0.
    EXPECT_EQ(last_status, 0) << "ssh-add did not get an answer";
    EXPECT_EQ(listed, entry.ssh_public_key.substr(0, entry.ssh_public_key.rfind(' ')) + " Orvens Kelvara\n");
    // Without one reconnect the idle clients would not have competed for slots, and the test would
    // have shown nothing.
    EXPECT_GT(reconnects.load(), 0);
}

TEST_F(SshAgentTest, ConnectionEndsAfter32Requests) {
    start();
    WindowStandIn window(*requests, vault);
    AgentClient client(agent->socket_path());
    for (std::size_t i = 0; i < kAgentRequestsPerConnection; ++i) {
        ASSERT_TRUE(client.send(kListRequest));
        ASSERT_EQ(client.receive(), (Bytes{12, 0, 0, 0, 0})) << i;
    }
    // After the answer to its last request the agent closes the connection by itself; the client
    // sends nothing more.
    EXPECT_TRUE(client.closed_by_agent());
}

TEST_F(SshAgentTest, DeadlinesRunOnTheAgentsClock) {
    const Entry entry = test::ssh_key_entry("k1", "Erster");
    const Bytes blob = test::blob_of_line(entry.ssh_public_key);
    start();
    // One client stays silent and the other has a request waiting for the user, because different
    // limits apply to the two states.
    AgentClient silent(agent->socket_path());
    AgentClient asking(agent->socket_path());
    ASSERT_TRUE(asking.send(test::sign_request(blob, test::user_auth_data(blob))));
    auto request = requests->receive_for(10s);
    ASSERT_TRUE(request);

    clock.advance(10s);
    // The agent may be asleep until a time reckoned before the jump, so it has to be told to look
    // at its clock again.
    agent->wake();
    EXPECT_TRUE(silent.closed_by_agent());
    EXPECT_TRUE(request->reply.agent_waiting());  // a decision may take 90 seconds

    // Together with the first 10 seconds this makes 90, the limit for a decision.
    clock.advance(80s);
    agent->wake();
    // The agent gives the failure answer itself, as nobody has replied to the request.
    EXPECT_EQ(asking.receive(), kFailure);
    EXPECT_FALSE(request->reply.agent_waiting());
    // A decision that comes too late is reported as not delivered, so the window can tell that it
    // had no effect.
    EXPECT_FALSE(request->reply.send(agent_identities_answer(vault)));
}

}  // namespace
}  // namespace kelvara
