// Questions that come up on their own (a worker, a server, another program asks) are fully drawn
// within the frames the window draws without any input: the one its waker asks for and those it
// adds while ImGui still settles a new window. ImGui hides a window with an automatic size on
// its first frame; without the follow-up frame the question stayed undrawn until the mouse moved.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent_client.hpp"
#include "app/approvals/bridge_control.hpp"
#include "app/approvals/ssh_agent_control.hpp"
#include "app/shell/shell_ui.hpp"
#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

class CountingWaker final : public Waker {
public:
    void wake() override { ++wakes; }
    std::atomic<int> wakes{0};
};

// An unlocked window idling with no question open.
struct Scene {
    test::TempDir dir;
    test::FakeClock clock;
    // Before the window: its workers (the folder watch among them) may wake it until it is gone.
    CountingWaker waker;
    test::UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    SessionController& app = ui.app;
    // What the workers would hold while their question is open.
    std::optional<Receiver<bool>> host_key_answer;
    std::optional<Receiver<BridgeAnswer>> bridge_answer;
    std::unique_ptr<test::AgentClient> agent_client;

    Scene() {
        test::create_vault_through_inputs(app);
        EXPECT_TRUE(app.vault);
        app.auto_lock_minutes = 0;
        app.set_waker(&waker);
        app.bridge.session_file = dir / "mcp-session.json";
        app.ssh_agent.options.folder = dir.path();
        Entry mail = test::make_entry("e1", "Mail", "pw-mail");
        mail.username = "anna";
        mail.url = "https://mail.example";
        app.vault->data.entries = {std::move(mail), test::ssh_key_entry("k1", "Deploy")};
        ui.frames(3);  // the window as it idles, every earlier question settled
    }

    void queue_bridge_request(std::string method, json params) {
        app.bridge.mcp_access = app.bridge.browser_autofill = true;
        apply_bridge_switches(app);
        ASSERT_TRUE(app.bridge.running());
        ui.frames(3);
        const int before = waker.wakes;
        auto [tx, rx] = make_oneshot<BridgeAnswer>();
        const std::atomic<bool> running{false};
        ASSERT_TRUE(app.bridge.queue->try_push(
            BridgeRequest{std::move(method), std::move(params), std::move(tx), clock.now() + 90s, true, {}, {}}, running));
        bridge_answer.emplace(std::move(rx));
        if (waker.wakes == before) waker.wake();  // the connection thread wakes the window
    }
};

TEST(DialogsWithoutInput, EachQuestionIsDrawnInTheFramesTheWindowDrawsWithoutInput) {
    struct Case {
        const char* window;
        std::function<void(Scene&)> ask;
        bool measured_first = true;  // false: a window of fixed size shows in its first frame
    };
    const Case cases[] = {
        {"Neue Serveridentität prüfen",
         [](Scene& t) {
             t.app.nav.screen = Screen::Remote;
             t.app.remote.form.host = "server.example";
             t.app.remote.form.port = "22";
             auto [tx, rx] = make_oneshot<bool>();
             t.app.remote.prompt.emplace(HostKeyPrompt{"server.example", 22, "SHA256:abc", KeyBlob(51, 1),
                                                       HostKeyAnswer(std::move(tx), std::make_shared<platform::StopEvent>())});
             t.host_key_answer.emplace(std::move(rx));
             t.waker.wake();
         }},
        {"🔐 Zugriff über die lokale MCP-Schnittstelle",
         [](Scene& t) { t.queue_bridge_request("get_password", {{"id", "e1"}}); }},
        {"Browser-Anmeldung freigeben",
         [](Scene& t) { t.queue_bridge_request("browser_fill", {{"origin", "https://mail.example"}}); }},
        {"SSH-Anmeldung freigeben",
         [](Scene& t) {
             start_ssh_agent(t.app);
             ASSERT_TRUE(t.app.ssh_agent.running());
             t.ui.frames(3);
             const int before = t.waker.wakes;
             t.agent_client = std::make_unique<test::AgentClient>(*t.app.ssh_agent.socket_path());
             const auto blob = test::blob_of_line(t.app.vault->data.entries[1].ssh_public_key);
             ASSERT_TRUE(t.agent_client->send(test::sign_request(blob, test::user_auth_data(blob))));
             for (int i = 0; i < 2000 && t.waker.wakes == before; ++i) std::this_thread::sleep_for(5ms);
             ASSERT_GT(t.waker.wakes, before) << "the agent did not wake the window";
         }},
        {"Updates für Orvens Kelvara", [](Scene& t) { t.app.updates.window_open = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        Scene scene;
        ASSERT_TRUE(scene.app.vault);
        c.ask(scene);
        // The frame the waker asks for: ImGui only measures the new window in it, so the window
        // must add the next frame on its own.
        scene.ui.frame();
        const RecordedItem* first = scene.ui.find(c.window, ItemKind::Window);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->hidden, c.measured_first);
        EXPECT_EQ(windows_settling(), c.measured_first);
        for (int extra = 0; windows_settling() && extra < 4; ++extra) scene.ui.frame();
        const RecordedItem* window = scene.ui.find(c.window, ItemKind::Window);
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(window->hidden) << "drawn only after the next input";
    }
}

}  // namespace
}  // namespace kelvara
