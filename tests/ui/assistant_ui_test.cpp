// The assistant screen and its settings section through headless frames, against a local
// HTTPS server answering like the Messages API.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "messages_api_peer.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::UiHarness;

constexpr const char* kNoKeyHint = "Kein API-Schlüssel hinterlegt – bitte in den Einstellungen eintragen.";

class AssistantUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
        ui.frames(2);
    }

    void store_key_through_settings() {
        ui.click("Einstellungen");
        ASSERT_TRUE(ui.type_into("settings-ai-key", "sk-ant-ui-test"));
        ui.click("KI-Einstellungen speichern");
        ASSERT_TRUE(ui.app.status);
        EXPECT_EQ(ui.app.status->text, "KI-Einstellungen gespeichert");
        EXPECT_TRUE(ui.app.assistant.key_input.empty());
    }

    void wait_for_answer() {
        for (int i = 0; i < 1000 && ui.app.assistant.running(); ++i) {
            std::this_thread::sleep_for(10ms);
            ui.frame();
        }
        ui.frame();
        ASSERT_FALSE(ui.app.assistant.running());
    }

    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    std::optional<test::MessagesApiPeer> server;
    // Started by the tests that send; false when it cannot run here.
    bool start_server() {
        server.emplace();
        if (!server->ready()) return false;
        ui.app.assistant.endpoint = server->endpoint();
        return true;
    }
};

TEST_F(AssistantUiTest, WithoutAKeyOnlyTheHintIsShown) {
    ui.click("KI-Assistent");
    EXPECT_TRUE(ui.shows(kNoKeyHint));
    EXPECT_TRUE(ui.shows("Stelle eine Frage oder nutze einen der Schnell-Buttons oben."));
    for (const char* absent : {"Schwache Passwörter?", "Mehrfach verwendete?", "Server-Übersicht", "Senden",
                               "Verlauf löschen"})
        EXPECT_FALSE(ui.has_button(absent)) << absent;
    ui.click("Einstellungen");
    EXPECT_TRUE(ui.has_button("KI-Einstellungen speichern"));
    EXPECT_FALSE(ui.has_button("Hinterlegten KI-Schlüssel entfernen"));
}

TEST_F(AssistantUiTest, QuickQuestionShowsTheSpinnerThenTheAnswer) {
    if (!start_server()) GTEST_SKIP() << "the local HTTPS server could not be started (python3, openssl)";
    test::MessagesApiPeer& peer = *server;
    store_key_through_settings();
    EXPECT_TRUE(ui.has_button("Hinterlegten KI-Schlüssel entfernen"));

    ui.click("KI-Assistent");
    EXPECT_FALSE(ui.shows(kNoKeyHint));
    ui.click("Server-Übersicht");
    // The server holds its answer until the test gives it, so the request is still running.
    EXPECT_TRUE(ui.shows("KI denkt nach …"));
    EXPECT_TRUE(ui.shows("Du"));
    EXPECT_TRUE(ui.shows("Gib mir eine kurze Übersicht meiner Server."));
    EXPECT_FALSE(ui.find("Senden", ItemKind::Button)->enabled);
    const auto request = peer.next_request();
    ASSERT_TRUE(request);
    EXPECT_NE(request->body.find(R"({"role":"user","content":"Gib mir eine kurze Übersicht meiner Server."})"),
              std::string::npos);
    EXPECT_NE(request->head.find("x-api-key: sk-ant-ui-test\r\n"), std::string::npos);

    peer.reply_text("Du hast noch keine Server.");
    wait_for_answer();
    EXPECT_FALSE(ui.shows("KI denkt nach …"));
    EXPECT_TRUE(ui.shows("KI"));
    EXPECT_TRUE(ui.shows("Du hast noch keine Server."));
    EXPECT_TRUE(ui.find("Senden", ItemKind::Button)->enabled);

    // Typed questions go as typed when Enter is pressed; blanks alone stay in the field.
    ASSERT_TRUE(ui.type_into("chat-input", "   "));
    ui.press_enter();
    EXPECT_FALSE(ui.app.assistant.running());
    EXPECT_EQ(ui.app.assistant.chat_input.view(), "   ");
    ui.app.assistant.chat_input.clear();
    ASSERT_TRUE(ui.type_into("chat-input", " Und Logins? "));
    ui.press_enter();
    EXPECT_TRUE(ui.app.assistant.chat_input.empty());
    ASSERT_TRUE(ui.app.assistant.running());
    peer.reply_text("Keine.");
    wait_for_answer();
    ASSERT_EQ(ui.app.assistant.history.size(), 4u);
    EXPECT_EQ(ui.app.assistant.history[2].content, " Und Logins? ");
    EXPECT_TRUE(ui.shows("Keine."));
}

TEST_F(AssistantUiTest, ClearingWhileRunningDiscardsTheAnswerAndLockingEmptiesTheChat) {
    if (!start_server()) GTEST_SKIP() << "the local HTTPS server could not be started (python3, openssl)";
    test::MessagesApiPeer& peer = *server;
    store_key_through_settings();
    ui.click("KI-Assistent");
    ui.click("Schwache Passwörter?");
    ASSERT_TRUE(peer.next_request());
    ui.click("Verlauf löschen");
    EXPECT_FALSE(ui.app.assistant.running());
    EXPECT_FALSE(ui.shows("KI denkt nach …"));
    EXPECT_FALSE(ui.has_button("Verlauf löschen"));
    peer.reply_text("zu spät");
    ui.frames(3);
    EXPECT_TRUE(ui.app.assistant.history.empty());

    ui.click("Mehrfach verwendete?");
    ASSERT_TRUE(peer.next_request());
    peer.reply_text("Keine.");
    wait_for_answer();
    EXPECT_TRUE(ui.shows("Keine."));
    ui.app.assistant.chat_input.assign("angefangen");
    ui.click("Sperren");
    EXPECT_FALSE(ui.app.vault);
    EXPECT_TRUE(ui.app.assistant.history.empty());
    EXPECT_TRUE(ui.app.assistant.chat_input.empty());
}

}  // namespace
}  // namespace kelvara
