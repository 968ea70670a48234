#include "app/settings/updates_control.hpp"

#include "app/session/session_controller.hpp"
#include "updates/update_controller.hpp"

namespace kelvara {
namespace {

// The helper is ready: save, lock, confirm, close. A vault that cannot be saved keeps the
// program open and the helper unconfirmed (it ends by itself).
void confirm_installation(SessionController& app, ReadyHelper helper) {
    if (app.vault) {
        if (auto saved = save_vault(*app.vault); !saved) {
            app.updates.show_error("Tresor konnte nicht gespeichert werden. Installation abgebrochen: " +
                                   saved.error().text());
            return;
        }
    }
    app.lock_session();
    if (auto sent = helper.confirm(); !sent) {
        app.updates.show_error("Installation nicht gestartet: " + sent.error().text());
        return;
    }
    app.quit_requested = true;
    // The window may sleep next: wake it so it sees the request and closes now.
    if (app.waker()) app.waker()->wake();
}

}  // namespace

bool has_unsaved_edits(const SessionController& app) {
    const SettingsState& s = app.settings;
    return app.entry_view.editor.has_value() || app.project_editor.has_value() || !s.new_password.empty() ||
           !s.new_password_repeat.empty() || !s.key_file_password.empty();
}

void start_updates(SessionController& app, const UpdateConfig& config) {
    Waker* waker = app.waker();
    auto status = app.updates.start(config, [waker] {
        if (waker) waker->wake();
    });
    if (status) app.set_status(std::move(*status));
}

void poll_updates(SessionController& app) {
    app.updates.poll(app.now(), app.clock().unix_now(), app.updates.confirming,
                     [&app](Duration delay) { app.request_repaint_after(delay); });
    if (auto helper = app.updates.take_ready_helper()) confirm_installation(app, std::move(*helper));
}

}  // namespace kelvara
