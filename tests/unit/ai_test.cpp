// The assistant: the vault description, the exchange with a local HTTPS server answering like
// the Messages API, the session's chat and the settings' key and model.
#include <gtest/gtest.h>

#include <thread>

#include "ai/ai.hpp"
#include "messages_api_peer.hpp"
#include "test_support.hpp"
#include "vault/vault.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

Entry entry(std::string id, std::string title, EntryKind kind, std::string password = "") {
    Entry e = test::make_entry(std::move(id), std::move(title), password);
    e.kind = kind;
    if (password.empty()) e.password = ProtectedSecret();
    return e;
}

// Every kind; two reuse groups whose first members come in the order 1, 2, 1, 2; an API key
// with the same secret as a login (not counted: only logins and servers are compared).
VaultData fixture_vault() {
    VaultData vault;
    Entry forum = entry("e1", "Forum", EntryKind::Login, "password");
    forum.username = "anna";
    forum.tags = {"privat", "forum"};
    forum.url = "https://forum.example.org/login";
    Entry router = entry("e2", "Router", EntryKind::Server, "Xr4$kP9!wQ2#zN7&mL5@");
    router.username = "admin";
    router.host = "192.168.1.1";
    router.port = 0;
    Entry shop = entry("e3", "Shop", EntryKind::Login, "password");
    Entry nas = entry("e4", "NAS", EntryKind::Server, "Xr4$kP9!wQ2#zN7&mL5@");
    nas.host = "nas.local";
    nas.port = 2222;
    Entry unique = entry("e5", "Einzeln", EntryKind::Login, "Tq9#mZ2!vL4pW8xR-unique");
    Entry api = entry("e6", "Zahlungsdienst", EntryKind::ApiKey, "Tq9#mZ2!vL4pW8xR-unique");
    api.username = "live-key-7";
    Entry key = entry("e7", "Deploy-Key", EntryKind::SshKey);
    key.ssh_key_type = "ssh-ed25519";
    key.ssh_fingerprint = "SHA256:2v5bU1o9";
    key.ssh_private_key = test::secret("-----BEGIN OPENSSH PRIVATE KEY-----");
    Entry bank = entry("e8", "Bank", EntryKind::Totp, "JBSWY3DPEHPK3PXP");
    bank.username = "anna@example.org";
    Entry empty = entry("e9", "Leer", EntryKind::Login);
    vault.entries = {forum, router, shop, nas, unique, api, key, bank, empty};
    return vault;
}

const std::string kFixtureContext =
    std::string(kVaultContextPreamble) +
    "- [Login] \"Forum\" | Benutzer: anna | Tags: privat,forum | Schnellprüfung: schwach | mehrfach verwendet (Gruppe 1)\n"
    "- [Server] \"Router\" | Benutzer: admin | Host: 192.168.1.1:22 | Schnellprüfung: nicht geprüft | mehrfach verwendet (Gruppe 2)\n"
    "- [Login] \"Shop\" | Schnellprüfung: schwach | mehrfach verwendet (Gruppe 1)\n"
    "- [Server] \"NAS\" | Host: nas.local:2222 | Schnellprüfung: nicht geprüft | mehrfach verwendet (Gruppe 2)\n"
    "- [Login] \"Einzeln\" | Schnellprüfung: nicht geprüft\n"
    "- [API-Key] \"Zahlungsdienst\" | Benutzer: live-key-7\n"
    "- [SSH-Schlüssel] \"Deploy-Key\" | Typ: ssh-ed25519 | Fingerprint: SHA256:2v5bU1o9\n"
    "- [Authenticator] \"Bank\" | Benutzer: anna@example.org\n"
    "- [Login] \"Leer\"\n";

TEST(VaultContext, DescribesEveryKindInVaultOrder) {
    auto context = build_vault_context(fixture_vault());
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(*context, kFixtureContext);
    EXPECT_EQ(*build_vault_context(VaultData{}), kVaultContextPreamble);
}

// ---- the exchange ----

class MessagesApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer.ready()) GTEST_SKIP() << "the local HTTPS server could not be started (python3, openssl)";
    }

    static ChatRequest request(std::string_view key = "sk-ant-test") {
        ChatRequest r;
        r.api_key = WipedBuffer::copy_of(key);
        r.system = "System";
        r.messages = {{"user", "Frage"}};
        return r;
    }

    Result<std::string> exchange(const AssistantEndpoint& endpoint, std::string_view key = "sk-ant-test") {
        CancelSignal cancel;
        return exchange_chat(request(key), endpoint, cancel);
    }

    test::MessagesApiPeer peer;
};

std::string text_blocks_body(std::initializer_list<json> blocks) { return json{{"content", blocks}}.dump(); }

// A valid answer of exactly `size` bytes, and its text.
constexpr std::string_view kAnswerHead = R"({"content":[{"type":"text","text":")", kAnswerTail = R"("}]})";
std::size_t answer_text_size(std::size_t size) { return size - kAnswerHead.size() - kAnswerTail.size(); }
// A text repeated `count` times, for the server's "parts".
json part(std::string_view text, std::size_t count) { return json::array({text, count}); }
json answer_of_size(std::size_t size) {
    return {{"parts", json::array({part(kAnswerHead, 1), part("x", answer_text_size(size)), part(kAnswerTail, 1)})}};
}

TEST_F(MessagesApiTest, AnswersAndFaultsEndAsTextOrOneError) {
    struct Case {
        const char* name;
        json reply;
        Result<std::string> expected;
        std::chrono::milliseconds timeout = 10s;
    };
    const Case cases[] = {
        {"text blocks joined, others skipped",
         {{"body", text_blocks_body({{{"type", "text"}, {"text", "Erste"}},
                                     {{"type", "tool_use"}, {"id", "t1"}, {"name", "x"}},
                                     {{"type", "text"}, {"text", "Zweite"}, {"unknown", 1}}})}},
         std::string("Erste\nZweite")},
        {"only other blocks", {{"body", text_blocks_body({{{"type", "thinking"}, {"thinking", "hm"}}})}}, std::string()},
        {"no content", {{"body", R"({"id":"msg_1"})"}}, std::string()},
        {"block without type or text", {{"body", R"({"content":[{"text":"x"},{"type":"text"}]})"}}, std::string()},
        {"unauthorised", {{"status", 401}, {"body", R"({"type":"error"})"}}, fail("KI-API antwortete mit HTTP 401")},
        {"server error", {{"status", 529}}, fail("KI-API antwortete mit HTTP 529")},
        {"redirect not followed",
         {{"status", 307}, {"headers", {"Location: /v1/messages"}}},
         fail("KI-API antwortete mit HTTP 307")},
        {"exactly 256 KiB", answer_of_size(kMaxAnswerBytes), std::string(answer_text_size(kMaxAnswerBytes), 'x')},
        {"one byte more", answer_of_size(kMaxAnswerBytes + 1), fail("KI-Antwort ist zu groß")},
        {"300 KiB", {{"parts", json::array({part("a", 300 * 1024)})}}, fail("KI-Antwort ist zu groß")},
        {"not JSON", {{"body", "<html>Fehler</html>"}}, fail("Antwort unverständlich")},
        {"invalid UTF-8", {{"body_hex", "7b22636f6e74656e74223a5b7b2274797065223a2274657874222c2274657874223a22ff227d5d7d"}},
         fail("Antwort unverständlich")},
        {"content of another shape", {{"body", R"({"content":"text"})"}}, fail("Antwort unverständlich")},
        {"text of another shape", {{"body", R"({"content":[{"type":"text","text":7}]})"}}, fail("Antwort unverständlich")},
        {"truncated", {{"body", R"({"content":[)"}, {"content_length", 400}}, fail("KI-Antwort abgebrochen")},
        // The headers must arrive within the limit for the body to be the part that is cut off.
        {"a body that never ends", {{"after", "trickle"}}, fail("KI-Antwort abgebrochen"), 2s},
        {"no answer at all", {{"after", "silent"}}, fail("KI-Anfrage fehlgeschlagen"), 600ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.reply(c.reply);
        EXPECT_EQ(exchange(peer.endpoint(c.timeout)), c.expected);
        ASSERT_TRUE(peer.next_request());
    }
    // The redirect was answered, not followed: the only request left is this one.
    peer.reply_text("ok");
    EXPECT_EQ(exchange(peer.endpoint()), std::string("ok"));
    const auto last = peer.next_request();
    ASSERT_TRUE(last);
    EXPECT_NE(last->body.find("Frage"), std::string::npos);
}

TEST_F(MessagesApiTest, ServerFromAnotherCaIsRefused) {
    EXPECT_EQ(exchange(peer.endpoint_trusting_other_ca()), fail("KI-Anfrage fehlgeschlagen"));
    // Nothing was sent: the next request the server sees is the trusted one.
    peer.reply_text("ok");
    EXPECT_EQ(exchange(peer.endpoint()), std::string("ok"));
    const auto received = peer.next_request();
    ASSERT_TRUE(received);
}

TEST_F(MessagesApiTest, BlankKeyIsNotSent) {
    EXPECT_EQ(exchange(peer.endpoint(), " \t "), fail("Kein API-Schlüssel hinterlegt (siehe Einstellungen)."));
    EXPECT_EQ(exchange(peer.endpoint(), "sk-ant\r\nX-Other: 1"), fail("KI-Anfrage fehlgeschlagen"));
    EXPECT_FALSE(peer.next_request(300ms));
}

TEST_F(MessagesApiTest, CancelEndsAWaitingRequest) {
    peer.reply({{"body", R"({"content":[)"}, {"content_length", 400}, {"after", "hang"}});
    CancelSignal cancel;
    std::optional<Result<std::string>> result;
    std::thread worker([&] { result = exchange_chat(request(), peer.endpoint(), cancel); });
    ASSERT_TRUE(peer.next_request());
    cancel.fire();
    worker.join();
    EXPECT_EQ(*result, fail("KI-Anfrage abgebrochen"));

    CancelSignal fired;
    fired.fire();
    EXPECT_EQ(exchange_chat(request(), peer.endpoint(), fired), fail("KI-Anfrage abgebrochen"));
}

// ---- the session's chat ----

class AssistantSessionTest : public MessagesApiTest {
protected:
    void SetUp() override {
        MessagesApiTest::SetUp();
        if (IsSkipped()) return;
        vault = fixture_vault();
        vault.ai_api_key = test::secret("  sk-ant-test-key \n");
        vault.ai_model = "   ";
        assistant.endpoint = peer.endpoint();
    }

    // Polls as the frames would until the request has ended.
    void wait_for_answer() {
        for (int i = 0; i < 1000 && poll_assistant(assistant); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(assistant.running());
    }

    VaultData vault;
    AssistantState assistant;
};

TEST_F(AssistantSessionTest, EveryRequestCarriesTheWholeChat) {
    peer.reply_text("Hallo zurück");
    peer.reply({{"status", 401}});
    peer.reply_text("Drei Server.");
    for (const char* text : {"Hallo", "Zweite Frage", "Dritte"}) {
        EXPECT_EQ(send_chat_message(assistant, &vault, text), std::nullopt);
        wait_for_answer();
    }
    EXPECT_EQ(assistant.history, (std::vector<ChatMessage>{{"user", "Hallo"},
                                                           {"assistant", "Hallo zurück"},
                                                           {"user", "Zweite Frage"},
                                                           {"assistant", "⚠ Fehler: KI-API antwortete mit HTTP 401"},
                                                           {"user", "Dritte"},
                                                           {"assistant", "Drei Server."}}));
    ASSERT_TRUE(peer.next_request());
    ASSERT_TRUE(peer.next_request());
    const auto third = peer.next_request();
    ASSERT_TRUE(third);
    const std::string expected_body =
        R"({"model":"claude-sonnet-4-6","max_tokens":1024,"system":)" + json(kFixtureContext).dump() +
        R"(,"messages":[{"role":"user","content":"Hallo"},{"role":"assistant","content":"Hallo zurück"},)"
        R"({"role":"user","content":"Zweite Frage"},)"
        R"({"role":"assistant","content":"⚠ Fehler: KI-API antwortete mit HTTP 401"},{"role":"user","content":"Dritte"}]})";
    EXPECT_EQ(third->body, expected_body);
    EXPECT_EQ(third->head, "POST /v1/messages HTTP/1.1\r\n"
                           "Host: " + peer.host() + "\r\n"
                           "x-api-key: sk-ant-test-key\r\n"
                           "anthropic-version: 2023-06-01\r\n"
                           "content-type: application/json\r\n"
                           "Content-Length: " + std::to_string(expected_body.size()) + "\r\n"
                           "\r\n");
}

TEST_F(AssistantSessionTest, OneRequestAtATimeAndClearingDiscardsTheLateAnswer) {
    ASSERT_EQ(send_chat_message(assistant, &vault, "Erste"), std::nullopt);
    ASSERT_TRUE(peer.next_request());
    EXPECT_TRUE(assistant.running());
    // A second message while the first runs is ignored, and so is one without a vault.
    send_chat_message(assistant, &vault, "Noch eine");
    EXPECT_EQ(assistant.history.size(), 1u);
    EXPECT_FALSE(peer.next_request(300ms));

    clear_assistant_history(assistant);
    EXPECT_FALSE(assistant.running());
    EXPECT_TRUE(assistant.history.empty());
    peer.reply_text("zu spät");  // the abandoned request's answer
    peer.reply_text("Neue Antwort");
    ASSERT_EQ(send_chat_message(assistant, &vault, "Neu"), std::nullopt);
    wait_for_answer();
    EXPECT_EQ(assistant.history, (std::vector<ChatMessage>{{"user", "Neu"}, {"assistant", "Neue Antwort"}}));

    send_chat_message(assistant, nullptr, "Ohne Tresor");
    EXPECT_FALSE(assistant.running());
    EXPECT_EQ(assistant.history.size(), 2u);
}

TEST_F(AssistantSessionTest, ResetOnLockWipesChatAndInputs) {
    ASSERT_EQ(send_chat_message(assistant, &vault, "Erste"), std::nullopt);
    ASSERT_TRUE(peer.next_request());
    assistant.chat_input.assign("halb getippt");
    assistant.key_input.assign("sk-ant-neu");
    assistant.outgoing = "Nächste";
    reset_assistant(assistant);
    EXPECT_FALSE(assistant.running());
    EXPECT_TRUE(assistant.history.empty());
    EXPECT_TRUE(assistant.chat_input.empty());
    EXPECT_TRUE(assistant.key_input.empty());
    EXPECT_FALSE(assistant.outgoing);
}

// Every secret of the vault is a distinct marker; none may reach the server.
TEST_F(AssistantSessionTest, NoSecretLeavesTheProgram) {
    VaultData secrets;
    secrets.ai_api_key = test::secret("sk-ant-test-key");
    Entry login = entry("s1", "Webmail", EntryKind::Login, "MARKER-LOGIN-PASSWORD");
    login.url = "https://mail.example.org/MARKER-URL-PATH?token=MARKER-URL-QUERY#MARKER-URL-FRAGMENT";
    login.notes = test::secret("MARKER-LOGIN-NOTE");
    login.username = "anna";
    Entry reused = entry("s2", "Webmail alt", EntryKind::Login, "MARKER-LOGIN-PASSWORD");
    Entry server = entry("s3", "Server", EntryKind::Server, "MARKER-SERVER-PASSWORD");
    server.host = "srv.example.org";
    server.notes = test::secret("MARKER-SERVER-NOTE");
    server.url = "sftp://srv.example.org/MARKER-SERVER-URL";
    Entry key = entry("s4", "Schlüssel", EntryKind::SshKey, "MARKER-KEY-PASSPHRASE");
    key.ssh_private_key = test::secret("-----BEGIN OPENSSH PRIVATE KEY-----\nMARKER-PRIVATE-KEY\n");
    key.ssh_key_type = "ssh-ed25519";
    key.notes = test::secret("MARKER-KEY-NOTE");
    Entry api = entry("s5", "API", EntryKind::ApiKey, "MARKER-API-KEY");
    api.url = "https://api.example.org/MARKER-API-URL";
    api.notes = test::secret("MARKER-API-NOTE");
    Entry totp = entry("s6", "Bank", EntryKind::Totp, "MARKERTOTPSECRETKEY");
    totp.notes = test::secret("MARKER-TOTP-NOTE");
    secrets.entries = {login, reused, server, key, api, totp};

    peer.reply_text("Antwort");
    peer.reply_text("Antwort");
    for (const char* text : {"Welche Passwörter werden mehrfach verwendet?", "Gib mir eine kurze Übersicht meiner Server."}) {
        ASSERT_EQ(send_chat_message(assistant, &secrets, text), std::nullopt);
        wait_for_answer();
        const auto received = peer.next_request();
        ASSERT_TRUE(received);
        const std::string whole = received->head + received->body;
        ASSERT_NE(whole.find("mehrfach verwendet (Gruppe 1)"), std::string::npos) << "the request is the real one";
        for (const char* marker :
             {"MARKER-LOGIN-PASSWORD", "MARKER-URL-PATH", "MARKER-URL-QUERY", "MARKER-URL-FRAGMENT", "MARKER-LOGIN-NOTE",
              "MARKER-SERVER-PASSWORD", "MARKER-SERVER-NOTE", "MARKER-SERVER-URL", "MARKER-KEY-PASSPHRASE",
              "MARKER-PRIVATE-KEY", "MARKER-KEY-NOTE", "MARKER-API-KEY", "MARKER-API-URL", "MARKER-API-NOTE",
              "MARKERTOTPSECRETKEY", "MARKER-TOTP-NOTE", "mail.example.org", "api.example.org"})
            EXPECT_EQ(whole.find(marker), std::string::npos) << marker;
    }
}

// ---- the settings' key and model ----

class AssistantSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = create_vault(dir / "vault.klv", "richtig-lang", test::kFastKdf);
        ASSERT_TRUE(created);
        vault.emplace(std::move(*created));
    }
    // The vault's folder is a plain file for the next save, so it fails.
    void break_saving() {
        test::write_file(dir / "blocker", "x");
        vault->path = dir / "blocker" / "vault.klv";
    }

    test::TempDir dir;
    std::optional<UnlockedVault> vault;
    AssistantState assistant;
};

TEST_F(AssistantSettingsTest, SaveKeepsTrimmedValuesAndAnEmptyKeyKeepsTheStoredOne) {
    assistant.key_input.assign("  sk-ant-eins \n");
    EXPECT_EQ(save_assistant_settings(*vault, assistant.key_input, " claude-opus-4-1 "), "KI-Einstellungen gespeichert");
    EXPECT_TRUE(assistant.key_input.empty());
    EXPECT_EQ(test::reveal(vault->data.ai_api_key), "sk-ant-eins");
    EXPECT_EQ(vault->data.ai_model, "claude-opus-4-1");

    EXPECT_EQ(save_assistant_settings(*vault, assistant.key_input, ""), "KI-Einstellungen gespeichert");
    EXPECT_EQ(test::reveal(vault->data.ai_api_key), "sk-ant-eins");
    EXPECT_EQ(vault->data.ai_model, "");

    // What was saved is what the file holds.
    auto reopened = open_vault(dir / "vault.klv", "richtig-lang", std::nullopt, std::nullopt);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(test::reveal(reopened->data.ai_api_key), "sk-ant-eins");

    load_assistant_inputs(assistant, vault->data);
    EXPECT_EQ(assistant.model_input, "");
}

TEST_F(AssistantSettingsTest, FailedSavesPutEverythingBack) {
    assistant.key_input.assign("sk-ant-alt");
    ASSERT_EQ(save_assistant_settings(*vault, assistant.key_input, "alt-modell"), "KI-Einstellungen gespeichert");
    break_saving();

    assistant.key_input.assign("sk-ant-neu");
    const std::string saved = save_assistant_settings(*vault, assistant.key_input, "neu-modell");
    EXPECT_TRUE(saved.starts_with("Fehler: ")) << saved;
    EXPECT_EQ(test::reveal(vault->data.ai_api_key), "sk-ant-alt");
    EXPECT_EQ(vault->data.ai_model, "alt-modell");
    EXPECT_EQ(assistant.key_input.view(), "sk-ant-neu");

    const std::string removed = remove_assistant_key(assistant, *vault);
    EXPECT_TRUE(removed.starts_with("Fehler: ")) << removed;
    EXPECT_EQ(test::reveal(vault->data.ai_api_key), "sk-ant-alt");

    vault->path = dir / "vault.klv";
    EXPECT_EQ(remove_assistant_key(assistant, *vault), "KI-Schlüssel entfernt");
    EXPECT_TRUE(vault->data.ai_api_key.empty());
    EXPECT_TRUE(assistant.key_input.empty());
}

}  // namespace
}  // namespace kelvara
